// Attachment and header tests: a reader made as the class factory makes it, a fake host with
// scriptable features, QZV files written into a private folder, and a peer that reaches the
// reader's attachment state and internal operations.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QZVShared/FileInfo.h"
#include "dll/Exports.h"
#include "dll/ModuleLock.h"
#include "qzv/qzv.h"
#include "reader/HostFeatures.h"
#include "reader/JpegVideoStream.h"
#include "support/FakeHost.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"

struct AttachTestPeer {
  static CQZVFileInfo*& FileInfo(CJpegVideoStream& r) { return r.m_pFileInfo; }
  static LONG& NumReaders(CJpegVideoStream& r) { return r.m_lNumReaders; }
  static JPEGVIDEOHEADER* Header(CJpegVideoStream& r) { return r.m_pVideoHeader.get(); }
  static const WAVEFORMATEX* AudioFormat(CJpegVideoStream& r) { return r.m_pAudioFormat.get(); }
  static const BYTE* CompressionRecord(CJpegVideoStream& r) { return r.m_pCompressionRecord.get(); }
  static const BYTE* PDRecord(CJpegVideoStream& r) { return r.m_pPDRecord.get(); }
  static bool HasAudio(CJpegVideoStream& r) { return r.m_bHasAudio != 0; }
  static double& FrameRate(CJpegVideoStream& r) { return r.m_dFrameRate; }
  static LONG& InitFlags(CJpegVideoStream& r) { return r.m_lInitFlags; }

  static HRESULT StartRead(CJpegVideoStream& r, const std::string& path) {
    const auto wide = qzvtest::WidePath(path);
    return r.StartRead(wide.c_str());
  }
  static HRESULT ReadFrameTable(CJpegVideoStream& r) { return r.ReadFrameTable(); }
  static HRESULT ReadHeaders(CJpegVideoStream& r) { return r.ReadHeaders(); }
  static void SetFileInfo(CJpegVideoStream& r, CQZVFileInfo* info) { r.SetFileInfo(info); }
  static void ReleaseFileInfo(CJpegVideoStream& r) { r.ReleaseFileInfo(); }
  static LONGLONG NumVideoFrames(CJpegVideoStream& r) { return r.NumVideoFrames(); }
  static LONGLONG NumAudioFrames(CJpegVideoStream& r) { return r.NumAudioFrames(); }
  static LONGLONG AudioTotalLengthSamples(CJpegVideoStream& r) { return r.AudioTotalLengthSamples(); }
  static double PictureAspectRatio(CJpegVideoStream& r) { return r.PictureAspectRatio(); }
  static ULONG FrameDataMask(CJpegVideoStream& r) { return r.FrameDataMask(); }
};

namespace attachtest {

using WideString = std::basic_string<WCHAR>;

inline bool Has(const std::vector<WideString>& lines, const WCHAR* part) {
  for (const auto& l : lines)
    if (l.find(part) != WideString::npos) return true;
  return false;
}

// A reader with one reference, a fake host bound with the features a test asks for, and a
// private folder. At the end every reference is back and the module may unload.
class ReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qzvtest::LogCapture::Bind();
    ASSERT_EQ(DllGetModuleLockCount(), 0);
    ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
    NewReader();
  }
  void TearDown() override {
    if (unknown) {
      EXPECT_EQ(unknown->Release(), 0u);
    }
    unknown = nullptr;
    QZSetHost(nullptr, nullptr);
    EXPECT_EQ(DllGetModuleLockCount(), 0);
    EXPECT_EQ(host.RefCount(), 0);
  }
  // Features are asked when a reader is made: set them first, then make a new reader.
  void NewReader() {
    if (unknown) unknown->Release();
    unknown = CreateReader();
    ASSERT_NE(unknown, nullptr);
    reader = static_cast<CJpegVideoStream*>(static_cast<IQZVideoStream*>(unknown));
  }
  void UseFeatures(std::initializer_list<LONG> features) {
    host.ClearFeatures();
    for (LONG f : features) host.SetFeature(f, S_OK);
    NewReader();
  }
  std::string Write(const std::string& name, const qzvtest::Bytes& bytes) { return dir.Write(name, bytes); }
  std::string WriteCapture(const std::string& name, const qzvtest::CaptureSpec& spec) {
    return Write(name, qzvtest::BuildCapture(spec).bytes);
  }
  CJpegVideoStream& R() { return *reader; }

  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
  IUnknown* unknown = nullptr;
  CJpegVideoStream* reader = nullptr;
};

// A file info for path as another component (the host's capture) would hold it: one reference
// for that holder; flags FI_READ plus extra.
inline CQZVFileInfo* OpenInfo(const std::string& path, ULONG extra = 0) {
  CQZVFileInfo* info = nullptr;
  const auto wide = qzvtest::WidePath(path);
  EXPECT_EQ(CQZVFileInfo::Create(&info, wide.c_str(), FI_READ, INVALID_HANDLE_VALUE), S_OK) << path;
  if (info) info->fi_ulFlags |= extra;
  return info;
}

// The largest whole-chunk size of the entries.
template <class E>
ULONG MaxSize(const std::vector<E>& entries) {
  ULONG m = 0;
  for (const E& e : entries) m = e.sztSize > m ? e.sztSize : m;
  return m;
}

}  // namespace attachtest
