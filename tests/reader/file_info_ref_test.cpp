// The reader's holder of a shared file info reference: exactly one reference is held, taken over
// without raising the count, and dropped once.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "QZVShared/FileInfo.h"
#include "reader/FileInfoRef.h"
#include "support/QzvFileBuilder.h"

TEST(FileInfoRef, TakesOverOneReferenceAndDropsItOnce) {
  qzvtest::TempDir dir;
  const std::string path = dir.Write("any.qzv", qzvtest::Bytes(32, 0));
  CQZVFileInfo* info = nullptr;
  ASSERT_EQ(CQZVFileInfo::Create(&info, qzvtest::WidePath(path).c_str(), FI_READ, INVALID_HANDLE_VALUE), S_OK);
  InterlockedIncrement(&info->fi_lRefCount);  // a second holder, as the host's capture would be
  {
    CFileInfoRef first;
    first.Attach(info);
    EXPECT_EQ(info->fi_lRefCount, 2) << "taken over, not raised";
    CFileInfoRef second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), info);
    EXPECT_EQ(info->fi_lRefCount, 2) << "moved, not raised";
  }
  EXPECT_EQ(info->fi_lRefCount, 1) << "the holder dropped its one reference";

  CFileInfoRef last;
  last.Attach(info);
  EXPECT_EQ(last.Reset(), 0) << "the last reference destroys the record";
  EXPECT_FALSE(last);
  EXPECT_EQ(last.Reset(), 0) << "an empty holder drops nothing";
}
