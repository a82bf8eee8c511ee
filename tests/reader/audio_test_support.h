// Audio tests: a QZV file with known samples attached to a reader without going through the
// attachment code, so that buffer filling and chunk checks can be tested on their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QZVShared/FileInfo.h"
#include "QZVShared/FrameTable.h"
#include "qzv/qzv.h"
#include "reader/JpegVideoStream.h"
#include "reader_test_peer.h"
#include "support/QzvFileBuilder.h"

// Attaches a file info (taking over its reference), then sets a video header and an audio format
// record of the test's choosing instead of reading the file's.
inline void AttachForAudio(CJpegVideoStream& r, CQZVFileInfo* info, const qzvtest::VideoHeaderRecord& header,
                           const WAVEFORMATEX& format) {
  CFileInfoRef ref;
  ref.Attach(info);
  r.Attachment().SetFileInfo(std::move(ref));
  CReaderState& s = ReaderTestPeer::State(r);  // records of the test's choosing, not the file's
  s.m_pVideoHeader.reset(new JPEGVIDEOHEADER);
  std::memcpy(s.m_pVideoHeader.get(), &header, sizeof(JPEGVIDEOHEADER));
  s.m_pAudioFormat.reset(new WAVEFORMATEX(format));
  s.m_bHasAudio = (header.ulFlags & QZV_FLAG_AVI) ? 1 : 0;
}

namespace audiotest {

// The value of relative sample frame k in the files made here (never 0, so zeros stand out).
inline std::uint32_t SampleValue(std::uint64_t k) { return static_cast<std::uint32_t>(k + 1) | 0x80000000u; }

// Little-endian bytes of the sample frames [first, first + count) at 32 bits per sample frame.
inline qzvtest::Bytes SampleBytes(std::uint64_t first, std::uint64_t count) {
  qzvtest::Bytes b;
  for (std::uint64_t k = first; k < first + count; ++k) {
    const std::uint32_t v = SampleValue(k);
    for (int s = 0; s < 4; ++s) b.push_back(static_cast<std::uint8_t>(v >> (8 * s)));
  }
  return b;
}

// A capture of nFrames video frames, each followed by an audio frame of perFrame samples
// (16-bit stereo, first sample 1000), whose samples are SampleValue of their relative number.
// edit may change the capture description before it is written.
inline qzvtest::CaptureSpec AudioCapture(std::size_t nFrames = 5, std::uint32_t perFrame = 100,
                                         const std::function<void(qzvtest::CaptureSpec&)>& edit = {}) {
  qzvtest::CaptureSpec spec;
  for (std::size_t i = 0; i < nFrames; ++i) {
    spec.frames.push_back(qzvtest::FrameSpec::Video(40));
    auto audio = qzvtest::FrameSpec::Audio(1000 + i * perFrame, perFrame);
    audio.samples = SampleBytes(i * perFrame, perFrame);
    spec.frames.push_back(audio);
  }
  if (edit) edit(spec);
  return spec;
}

}  // namespace audiotest
