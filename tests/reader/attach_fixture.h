// Attachment and header tests: a reader made as the class factory makes it, a fake host with
// scriptable features and QZV files written into a private folder; the tests read the reader's
// state and call its attachment and header parts directly.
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
#include "reader_test_peer.h"
#include "support/FakeHost.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"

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

// A file info reference for the reader's attachment to take over.
inline CFileInfoRef Adopt(CQZVFileInfo* info) {
  CFileInfoRef ref;
  ref.Attach(info);
  return ref;
}

// The largest whole-chunk size of the entries.
template <class E>
ULONG MaxSize(const std::vector<E>& entries) {
  ULONG m = 0;
  for (const E& e : entries) m = e.sztSize > m ? e.sztSize : m;
  return m;
}

}  // namespace attachtest
