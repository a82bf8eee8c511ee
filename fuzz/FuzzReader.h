// Shared pieces of the reader targets: a fake host bound once per process (its features are set
// per input before the reader is made), and the results the reader documents for its host calls.
// The targets read the reader's counts and video state through CJpegVideoStream::State().
#pragma once

#include <cstdint>

#include "FuzzInput.h"
#include "QZVShared/FileFormat.h"
#include "QZVShared/FileInfo.h"
#include "dll/Exports.h"
#include "dll/ModuleLock.h"
#include "qzv/qzv.h"
#include "reader/JpegVideoStream.h"
#include "support/FakeHost.h"

namespace qzvfuzz {

// Bits of the host byte at the front of a reader target's input.
inline constexpr std::uint8_t kHostNonRgb = 0x1;    // feature 45: the decoder's own formats
inline constexpr std::uint8_t kHostYuy2 = 0x2;      // feature 44: YUY2 by conversion
inline constexpr std::uint8_t kHostFileLock = 0x4;  // feature 47: the file info's lock

// The fake host, bound to the module for the whole process.
inline qzvtest::FakeHost& Host() {
  static qzvtest::FakeHost* host = [] {
    auto* h = new qzvtest::FakeHost;  // lives until the process ends
    QZV_FUZZ_REQUIRE(QZSetHost(h, nullptr) == S_OK);
    return h;
  }();
  return *host;
}

// A reader made as the class factory makes it, for a host with the features of hostBits.
inline CJpegVideoStream* NewReader(std::uint8_t hostBits) {
  qzvtest::FakeHost& host = Host();
  // The host lives for the whole run: its record of queries starts again with every input, so
  // that memory stays flat over millions of inputs.
  host.ClearQueryCalls();
  host.ClearFeatures();
  if (hostBits & kHostNonRgb) host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
  if (hostBits & kHostYuy2) host.SetFeature(QZV_FEATURE_YV12_TO_YUY2, S_OK);
  if (hostBits & kHostFileLock) host.SetFeature(QZV_FEATURE_FILE_LOCK, S_OK);
  IUnknown* unknown = CreateReader();
  QZV_FUZZ_REQUIRE(unknown != nullptr);
  return static_cast<CJpegVideoStream*>(static_cast<IQZVideoStream*>(unknown));
}

// Gives the reader's last reference back; afterwards nothing of the module may be alive.
inline void ReleaseReader(CJpegVideoStream* reader) {
  QZV_FUZZ_REQUIRE(static_cast<IUnknown*>(static_cast<IQZVideoStream*>(reader))->Release() == 0);
  QZV_FUZZ_REQUIRE(DllGetModuleLockCount() == 0);
}

// The results the reader's host calls answer for files: success (S_FRAME_TABLE_REBUILT from
// OpenAudio of a single-picture file, whose table is rebuilt in memory), its own error codes and
// what the file layer passes on (Win32 errors).
inline bool IsReaderResult(HRESULT hr) {
  switch (hr) {
    case S_OK: case S_FALSE: case S_FRAME_TABLE_REBUILT: case E_FAIL: case E_INVALIDARG: case E_POINTER: case E_OUTOFMEMORY:
    case E_ACCESSDENIED: case E_UNEXPECTED: case E_NOTIMPL: case QZV_E_NOT_OPEN: case QZV_E_TIME_FORMAT:
      return true;
    default:
      return (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u;
  }
}

}  // namespace qzvfuzz
