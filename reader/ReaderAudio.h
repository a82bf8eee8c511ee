// The reader's audio side (IQZBasicAudioReader): probing and opening a file for audio, the audio
// format and total length, and filling a host buffer with PCM samples from any sample position
// on, padded with zeros where the file has no data.
#pragma once

#include "qzv/reader.h"
#include "reader/ReaderState.h"

class CAudioPath {
 public:
  explicit CAudioPath(CReaderState& state) noexcept : m_s(state) {}

  HRESULT CheckAudioFile(const char* fileName) noexcept;
  HRESULT OpenAudio(const char* fileName) noexcept;
  HRESULT CloseAudio() noexcept;
  HRESULT GetAudioInfo(AudioStreamInfo* info) noexcept;
  HRESULT GetAudioBuffer(LONGLONG startSample, void* buffer, LONG byteCount) noexcept;
  HRESULT Reserved10(const LONG* option) noexcept;

  LONGLONG AudioTotalLengthSamples() noexcept;  // -1 unknown
  // Reads the whole "QZJVAF64" chunk of audio frame i (its frame table size) into the audio
  // frame buffer under the file lock and checks its ID and size; null (with a message) otherwise,
  // and OutOfMemory() tells when the buffer could not be made.
  BYTE* ReadAudioFrame(LONGLONG i) noexcept;
  bool OutOfMemory() const noexcept { return m_outOfMemory; }
  // The samples of audio frame i, and in *pSampleBytes how many sample bytes its chunk holds;
  // null when the frame cannot be read or its audio frame header is not 16 bytes.
  const BYTE* GetAudioFrame(LONGLONG i, ULONGLONG* pSampleBytes) noexcept;

 private:
  CReaderState& m_s;
  bool m_outOfMemory = false;  // the last ReadAudioFrame found no memory for its buffer
};
