// The file layer's own extensions, on every platform: positioned reads and writes leave the
// handle's position alone, a read at or past the end is an empty success, and the call counters
// see the calls made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::FileHandle;
using qzvtest::TempDir;

// A relative move of zero bytes changes nothing and reports the current position through the third
// argument.
LONGLONG Position(HANDLE h) {
  LARGE_INTEGER zero{}, now{};
  EXPECT_TRUE(SetFilePointerEx(h, zero, &now, FILE_CURRENT));
  return now.QuadPart;
}

// Returns nothing because ASSERT_TRUE needs a void function; a failure there leaves this helper
// only, and the calling test runs on.
void MoveTo(HANDLE h, LONGLONG pos) {
  LARGE_INTEGER to{};
  to.QuadPart = pos;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
}

TEST(PositionedIo, ReadsAtAnOffsetWithoutMovingTheHandle) {
  TempDir dir;
  const std::string path = dir.Write("ten.bin", qzvtest::Ascii("0123456789"));
  FileHandle f = FileHandle::Open(path);
  ASSERT_TRUE(f.Valid());
  // The second case asks for 5 bytes at 8 and gets the 2 that are left. The last offset has a low
  // half of 1: cut to 32 bits, it would read "1234" instead of nothing.
  struct Case {
    const char* name;
    ULONGLONG at;
    DWORD ask;
    const char* expected;  // the bytes read
  } cases[] = {
      {"inside the file", 2, 3, "234"},
      {"cut at the end", 8, 5, "89"},
      {"at the end: empty success", 10, 4, ""},
      {"past 4 GiB: empty success", (1ull << 32) + 1, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveTo(f.Get(), 5);
    char buf[8] = {};
    // Starts at a count no case expects, so the empty reads pass only when the call itself stores
    // 0.
    DWORD got = 99;
    ASSERT_TRUE(QzReadFileAt(f.Get(), c.at, buf, c.ask, &got));
    EXPECT_EQ(std::string(buf, got), c.expected);
    EXPECT_EQ(Position(f.Get()), 5) << "the handle's position is left where it was";
  }
}

TEST(PositionedIo, WritesAtAnOffsetWithoutMovingTheHandle) {
  TempDir dir;
  const std::string path = dir.Write("w.bin", qzvtest::Ascii("abcdef"));
  {
    FileHandle f = FileHandle::Open(path, true);
    ASSERT_TRUE(f.Valid());
    MoveTo(f.Get(), 1);
    DWORD written = 0;
    ASSERT_TRUE(QzWriteFileAt(f.Get(), 4, "XYZ", 3, &written));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(Position(f.Get()), 1);
    // The next plain write lands at the kept position.
    ASSERT_TRUE(WriteFile(f.Get(), "Q", 1, &written, nullptr));
  }
  const qzvtest::Bytes got = qzvtest::ReadWholeFile(path);
  // "XYZ" at 4 replaces "ef" and adds one byte, giving "abcdXYZ"; "Q" then replaces the "b" at
  // position 1.
  EXPECT_EQ(std::string(got.begin(), got.end()), "aQcdXYZ");
}

TEST(PositionedIo, CountersSeeReadsAndSizeQueries) {
  TempDir dir;
  const std::string path = dir.Write("c.bin", qzvtest::Ascii("abcdef"));
  FileHandle f = FileHandle::Open(path);
  ASSERT_TRUE(f.Valid());
  // Reset after the file is made and opened, so that the counts below hold only the three calls of
  // this test.
  QzResetFileCallCounts();
  char buf[4];
  DWORD got = 0;
  ASSERT_TRUE(QzReadFileAt(f.Get(), 0, buf, 4, &got));
  ASSERT_TRUE(ReadFile(f.Get(), buf, 4, &got, nullptr));
  DWORD high = 0;
  EXPECT_EQ(GetFileSize(f.Get(), &high), 6u);
  const QzFileCallCounts counts = QzGetFileCallCounts();
  EXPECT_EQ(counts.reads, 2u);
  EXPECT_EQ(counts.writes, 0u);
  EXPECT_EQ(counts.sizeQueries, 1u);
  EXPECT_GE(counts.syscalls, 2u) << "each read reaches the system";
  QzResetFileCallCounts();
  EXPECT_EQ(QzGetFileCallCounts().reads, 0u);
}

}  // namespace
