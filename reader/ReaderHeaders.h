// The header records of the attached file and the stream properties derived from them and from
// the shared frame table: counts, frame rate, aspect ratio, field mode, frame data mask.
#pragma once

#include "qzv/records.h"
#include "reader/ReaderState.h"

class CReaderHeaders {
 public:
  explicit CReaderHeaders(CReaderState& state) noexcept : m_s(state) {}

  // Reads the records at the start of the attached file's root chunk (the first child must be a
  // video header chunk). S_OK or E_FAIL; without a video header there is none afterwards.
  HRESULT ReadHeaders() noexcept;
  HRESULT RefreshHeaderCounts() noexcept;  // header counts and sizes from the frame table
  HRESULT RefreshHeaderCountsIfNeeded() noexcept;

  LONGLONG NumVideoFrames() noexcept;  // never negative
  LONGLONG NumAudioFrames() noexcept;  // never negative; 0 without the audio flag
  void UpdateAudioFlag() noexcept;     // m_bHasAudio from the header and the counts
  double EffectiveFrameRate() const noexcept;  // -1.0 without rate and header
  double PictureAspectRatio() const noexcept;  // -1.0 unknown
  // The length of the stream in milliseconds from the video frame count and the frame rate;
  // 0 when that gives no number that fits.
  LONGLONG DurationMs() noexcept;
  // The "QZRVPI64" frame data mask (bytes 16-19); 0 without the record.
  ULONG FrameDataMask() const noexcept;
  // The header marks the file field-coded (flag 0x8 or 0x10; the init flags do not matter).
  bool IsFieldCoded() const noexcept;
  LONG FieldMode() const noexcept;  // 0x200, 0x400 or 0x8000 (or the init override)
  LONG FieldParity(LONG field) const noexcept;
  // The VideoStreamInfo fields from the header (a header must be there).
  void FillVideoInfo(VideoStreamInfo& info) const noexcept;

 private:
  CReaderState& m_s;
};
