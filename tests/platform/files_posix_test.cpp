// The POSIX file layer: creation dispositions, access, the sharing rule within a process and
// across processes, 64-bit positions, reads at and beyond the end, and the call counters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files_fixture.h"
#include "platform/qzwin.h"

using filetest::ScopedHandle;
using filetest::TempDirTest;

namespace {

constexpr DWORD kR = GENERIC_READ;
constexpr DWORD kW = GENERIC_WRITE;
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kSR = FILE_SHARE_READ;
constexpr DWORD kSW = FILE_SHARE_WRITE;
constexpr DWORD kSRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

class FilesTest : public TempDirTest {};

// Reads once from the handle's current position and moves it on, so the result depends on earlier
// reads and seeks. At most max bytes come back; a longer file is cut there.
std::string ReadAll(HANDLE h, DWORD max = 256) {
  std::string buf(max, '\0');
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, buf.data(), max, &got, nullptr));
  buf.resize(got);
  return buf;
}

// A write counts as done only when every byte was taken, so a short write returns false as well.
bool Write(HANDLE h, const std::string& s) {
  DWORD put = 0;
  return WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &put, nullptr) && put == s.size();
}

// Asks for the position with a move of 0 from the current one. It clears the last error on the
// way, so a test has to look at GetLastError before calling this.
ULONGLONG Position(HANDLE h) {
  LONG high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
  // The high part goes through DWORD before it is widened; a negative LONG would otherwise spread
  // its sign over the upper bits.
  return (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | low;
}

}  // namespace

TEST_F(FilesTest, DispositionsCreateOpenAndTruncateAsOnWindows) {
  struct Case {
    const char* name;
    DWORD disposition;
    bool existsBefore;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // nullptr: the file does not exist afterwards
  };
  const Case cases[] = {
      {"CREATE_NEW on a missing file creates it", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {"CREATE_NEW on an existing file fails and keeps it", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old data"},
      {"CREATE_ALWAYS on a missing file creates it", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"CREATE_ALWAYS on an existing file truncates it", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {"OPEN_EXISTING on a missing file fails", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"OPEN_EXISTING keeps the data", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old data"},
      {"OPEN_ALWAYS on a missing file creates it", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"OPEN_ALWAYS on an existing file keeps the data", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old data"},
      {"TRUNCATE_EXISTING on a missing file fails", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"TRUNCATE_EXISTING empties the file", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {"disposition 0 is not a disposition", 0, true, false, ERROR_INVALID_PARAMETER, "old data"},
      {"disposition 6 is not a disposition", 6, true, false, ERROR_INVALID_PARAMETER, "old data"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file name of its own, so what one disposition leaves behind can't change
    // the next case.
    const std::string name = "disp" + std::to_string(n++);
    if (c.existsBefore) WriteText(name, "old data");
    // The odd starting value shows that a successful open sets the last error itself:
    // ERROR_SUCCESS has to replace it, and ERROR_ALREADY_EXISTS comes with a valid handle when
    // CREATE_ALWAYS or OPEN_ALWAYS finds the file.
    SetLastError(12345);
    ScopedHandle h(Open(name, kRW, kSR, c.disposition));
    EXPECT_EQ(h.valid(), c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    h.Reset();
    // An empty string and nullptr differ here: the first wants a file of no bytes, the second
    // wants no file at all, so a failed open must not leave one behind.
    if (c.contentAfter) {
      ASSERT_TRUE(Exists(name));
      EXPECT_EQ(ReadText(name), c.contentAfter);
    } else {
      EXPECT_FALSE(Exists(name));
    }
  }
}

TEST_F(FilesTest, OpenFailuresGiveWindowsErrors) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0777), 0);
  // 0xD800 is the first half of a surrogate pair, and the x after it can't be the second half, so
  // the name is not valid UTF-16.
  const std::u16string lone = WPath("bad") + u'\xD800' + u"x";
  struct Case {
    const char* name;
    std::u16string path;
    DWORD access;
    DWORD disposition;
    DWORD lastError;
  };
  // The last case names a directory, which would give ERROR_ACCESS_DENIED once the path is looked
  // at. Expecting ERROR_INVALID_PARAMETER fixes the order: access and disposition are checked
  // against each other before the path matters.
  const Case cases[] = {
      {"a directory is not a file", WPath("sub"), kR, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"a missing directory on the way", WPath("nodir/file"), kR, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"a missing file", WPath("sub/none"), kR, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"a lone surrogate has no UTF-8 form", lone, kRW, CREATE_ALWAYS, ERROR_NO_UNICODE_TRANSLATION},
      {"an empty name", u"", kR, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"TRUNCATE_EXISTING needs write access", WPath("sub"), kR, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    HANDLE h = CreateFileW(c.path.c_str(), c.access, kSR, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  SetLastError(0);
  // A null name is a bad parameter, while the empty name in the table is a path that isn't found;
  // the two errors must stay apart.
  EXPECT_EQ(CreateFileW(nullptr, kR, kSR, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FilesTest, WideNamesBecomeUtf8) {
  // The emoji is the pair D83D DE00 in UTF-16 and must become the one sequence F0 9F 98 80.
  // Encoding each half by itself would give six bytes and a different file name.
  const std::string utf8 = "caf\xC3\xA9_\xF0\x9F\x98\x80.bin";  // e-acute and an emoji (surrogate pair)
  ScopedHandle h(Open(utf8, kRW, kSR, CREATE_NEW));
  ASSERT_TRUE(h.valid());
  EXPECT_TRUE(Write(h.get(), "x"));
  h.Reset();
  EXPECT_EQ(ReadText(utf8), "x");
  EXPECT_TRUE(DeleteFileW(WPath(utf8).c_str()));
  EXPECT_FALSE(Exists(utf8));
}

TEST_F(FilesTest, DeleteFileReportsWhatWasMissing) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0777), 0);
  struct Case {
    const char* name;
    std::string path;
    DWORD lastError;
  };
  // POSIX reports ENOENT both for a missing file and for a missing directory on the way, so the
  // layer has to find out which part is absent to choose between the first two errors.
  const Case cases[] = {
      {"a missing file", "sub/none", ERROR_FILE_NOT_FOUND},
      {"a missing directory", "nodir/none", ERROR_PATH_NOT_FOUND},
      {"a directory is not deleted as a file", "sub", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(DeleteFileW(WPath(c.path).c_str()));
    EXPECT_EQ(GetLastError(), c.lastError);
  }
}

TEST_F(FilesTest, AccessIsEnforcedPerHandle) {
  WriteText("f", "0123456789");
  // Both handles share reading and writing; with anything less the second open would be refused
  // and there would be no pair to test.
  ScopedHandle ro(Open("f", kR, kSRW, OPEN_EXISTING));
  ScopedHandle wo(Open("f", kW, kSRW, OPEN_EXISTING));
  ASSERT_TRUE(ro.valid());
  ASSERT_TRUE(wo.valid());
  char buf[4] = {};
  DWORD n = 99;
  struct Case {
    const char* name;
    std::function<BOOL()> call;
    bool counts;  // the call reports a byte count, which a failure clears
  };
  const Case cases[] = {
      {"write on a read handle", [&] { return WriteFile(ro.get(), "ab", 2, &n, nullptr); }, true},
      {"positioned write on a read handle", [&] { return QzWriteFileAt(ro.get(), 0, "ab", 2, &n); }, true},
      {"cut on a read handle", [&] { return SetEndOfFile(ro.get()); }, false},
      {"flush on a read handle", [&] { return FlushFileBuffers(ro.get()); }, false},
      {"read on a write handle", [&] { return ReadFile(wo.get(), buf, 2, &n, nullptr); }, true},
      {"positioned read on a write handle", [&] { return QzReadFileAt(wo.get(), 0, buf, 2, &n); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    // 99 is a value no call here could report, so finding 0 afterwards proves that the failing
    // call cleared the count and did not just leave it alone.
    n = 99;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (c.counts) {
      EXPECT_EQ(n, 0u);
    }
  }
  EXPECT_EQ(ReadText("f"), "0123456789");
  // Neither handle has been moved by the refused calls: AB lands at offset 0, and the read handle
  // then starts at offset 0 too, giving AB23456789.
  EXPECT_TRUE(Write(wo.get(), "AB"));
  EXPECT_TRUE(FlushFileBuffers(wo.get()));
  EXPECT_EQ(ReadAll(ro.get()), "AB23456789");
}

TEST_F(FilesTest, InvalidHandlesFailWithErrorInvalidHandle) {
  // Real, readable memory that holds no file object. Unlike null and INVALID_HANDLE_VALUE it can't
  // be told by its address value, so the layer has to recognise its own objects.
  std::uint64_t notAFile[8] = {};
  const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, static_cast<HANDLE>(notAFile)};
  const char* names[] = {"null", "INVALID_HANDLE_VALUE", "memory that is no file object"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    HANDLE h = handles[i];
    char buf[4];
    DWORD n = 7, high = 0;
    LONG lhigh = 0;
    LARGE_INTEGER li{};
    // The call under test runs as the argument, before the body, so its last error is still there
    // to be read. Setting it back to 0 makes the next call report the error itself.
    auto expectInvalid = [](bool failed, const char* call) {
      SCOPED_TRACE(call);
      EXPECT_TRUE(failed);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
      SetLastError(0);
    };
    SetLastError(0);
    expectInvalid(!ReadFile(h, buf, 4, &n, nullptr), "ReadFile");
    // n started at 7: a read on an invalid handle also clears the byte count.
    EXPECT_EQ(n, 0u);
    expectInvalid(!WriteFile(h, buf, 4, &n, nullptr), "WriteFile");
    expectInvalid(!QzReadFileAt(h, 0, buf, 4, &n), "QzReadFileAt");
    expectInvalid(!QzWriteFileAt(h, 0, buf, 4, &n), "QzWriteFileAt");
    expectInvalid(SetFilePointer(h, 0, &lhigh, FILE_BEGIN) == INVALID_SET_FILE_POINTER, "SetFilePointer");
    expectInvalid(!SetFilePointerEx(h, li, &li, FILE_BEGIN), "SetFilePointerEx");
    expectInvalid(GetFileSize(h, &high) == INVALID_FILE_SIZE, "GetFileSize");
    expectInvalid(!GetFileSizeEx(h, &li), "GetFileSizeEx");
    expectInvalid(!SetEndOfFile(h), "SetEndOfFile");
    expectInvalid(!FlushFileBuffers(h), "FlushFileBuffers");
    expectInvalid(!CloseHandle(h), "CloseHandle");
  }
}

TEST_F(FilesTest, ReadAtAndBeyondTheEndSucceedsWithZeroBytes) {
  WriteText("f", "0123456789");
  ScopedHandle h(Open("f", kR, kSR, OPEN_EXISTING));
  ASSERT_TRUE(h.valid());
  struct Case {
    const char* name;
    LONG pos;
    DWORD ask;
    std::string data;
    ULONGLONG posAfter;
  };
  // The position moves by the bytes delivered, not by those asked for: 10 asked at offset 7 of a
  // 10-byte file give 3 and end at 10. Beyond the end nothing is delivered, so 100 stays 100.
  const Case cases[] = {
      {"inside", 2, 3, "234", 5},
      {"short at the end", 7, 10, "789", 10},
      {"at the end", 10, 4, "", 10},
      {"beyond the end", 100, 4, "", 100},
      {"nothing asked", 3, 0, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetFilePointer(h.get(), c.pos, nullptr, FILE_BEGIN), static_cast<DWORD>(c.pos));
    std::string buf(16, '\0');
    // If a successful read left the count unset, the buffer would become 99 bytes long and the
    // comparison would fail, even where no data is expected.
    DWORD got = 99;
    EXPECT_TRUE(ReadFile(h.get(), buf.data(), c.ask, &got, nullptr));
    buf.resize(got);
    EXPECT_EQ(buf, c.data);
    EXPECT_EQ(Position(h.get()), c.posAfter);
  }
}

TEST_F(FilesTest, SetFilePointerMovesWithAndWithoutHighPart) {
  WriteText("f", "0123456789");
  ScopedHandle h(Open("f", kR, kSR, OPEN_EXISTING));
  ASSERT_TRUE(h.valid());
  struct Case {
    const char* name;
    ULONGLONG start;
    LONGLONG distance;
    bool withHigh;
    DWORD method;
    bool ok;
    ULONGLONG expected;  // new position, or the unchanged one on failure
    DWORD lastError;     // after a failure, or after a 0xFFFFFFFF low part
  };
  const ULONGLONG k4G = 0x100000000ull;
  // Without a high part the distance is a signed 32-bit number and the new position must fit in 32
  // bits: 0xFFFFFFF0 + 0x20 = 0x100000010 doesn't, so the move fails and the position stays. With
  // one, both halves form a single signed 64-bit distance.
  const Case cases[] = {
      {"begin", 3, 5, false, FILE_BEGIN, true, 5, 0},
      {"current backwards", 5, -2, false, FILE_CURRENT, true, 3, 0},
      {"end backwards", 0, -1, false, FILE_END, true, 9, 0},
      {"beyond the end is allowed", 0, 10, false, FILE_END, true, 20, 0},
      {"before the start", 4, -1, false, FILE_BEGIN, false, 4, ERROR_NEGATIVE_SEEK},
      {"before the start from current", 5, -6, false, FILE_CURRENT, false, 5, ERROR_NEGATIVE_SEEK},
      {"unknown method", 5, 0, false, 3, false, 5, ERROR_INVALID_PARAMETER},
      {"high part reaches 4 GiB", 0, static_cast<LONGLONG>(k4G + 7), true, FILE_BEGIN, true, k4G + 7, 0},
      {"high part moves back below 4 GiB", k4G + 7, -static_cast<LONGLONG>(k4G), true, FILE_CURRENT, true, 7, 0},
      {"no high part cannot express 4 GiB", 0xFFFFFFF0ull, 0x20, false, FILE_CURRENT, false, 0xFFFFFFF0ull,
       ERROR_INVALID_PARAMETER},
      {"low part 0xFFFFFFFF is a success with last error 0", 0, 0xFFFFFFFFll, true, FILE_BEGIN, true, 0xFFFFFFFFull,
       0},
      {"a low part 0xFFFFFFFF after 4 GiB", 0, static_cast<LONGLONG>(k4G + 0xFFFFFFFFull), true, FILE_BEGIN, true,
       k4G + 0xFFFFFFFFull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start is set with a high part in every case. 0xFFFFFFF0 passed alone would be read as
    // -16 and refused as a negative position.
    LONG startHigh = static_cast<LONG>(c.start >> 32);
    SetFilePointer(h.get(), static_cast<LONG>(static_cast<DWORD>(c.start)), &startHigh, FILE_BEGIN);
    ASSERT_EQ(Position(h.get()), c.start);
    // This has to follow the Position call above, which sets the last error to 0 and would wipe
    // out the marker.
    SetLastError(4242);
    DWORD low;
    // The upper half carries the sign: -4 GiB splits into high -1 and low 0, which takes 4 GiB + 7
    // back to 7.
    LONG high = static_cast<LONG>(static_cast<ULONGLONG>(c.distance) >> 32);
    if (c.withHigh) {
      low = SetFilePointer(h.get(), static_cast<LONG>(static_cast<DWORD>(c.distance)), &high, c.method);
    } else {
      low = SetFilePointer(h.get(), static_cast<LONG>(c.distance), nullptr, c.method);
    }
    if (c.ok) {
      EXPECT_EQ(low, static_cast<DWORD>(c.expected));
      if (c.withHigh) {
        EXPECT_EQ(static_cast<DWORD>(high), static_cast<DWORD>(c.expected >> 32));
      }
      // An ordinary success leaves the last error alone. Only when the low half is 0xFFFFFFFF, the
      // same value as INVALID_SET_FILE_POINTER, must it be 0, because nothing else tells the
      // caller that the move succeeded.
      EXPECT_EQ(GetLastError(), low == INVALID_SET_FILE_POINTER ? 0u : 4242u);
    } else {
      EXPECT_EQ(low, INVALID_SET_FILE_POINTER);
      EXPECT_EQ(GetLastError(), c.lastError);
    }
    // Checked last, since Position changes the last error. On failure the expected value is the
    // start, so a refused move must not shift the handle.
    EXPECT_EQ(Position(h.get()), c.expected);
  }
}

TEST_F(FilesTest, SparseFileBeyondFourGiB) {
  const ULONGLONG tailPos = 0x100000001ull;  // just beyond 4 GiB
  ScopedHandle h(Open("big", kRW, kSR, CREATE_NEW));
  ASSERT_TRUE(h.valid());
  // High 1 and low 1 together make 0x100000001, which is tailPos.
  LONG high = 1;
  ASSERT_EQ(SetFilePointer(h.get(), 1, &high, FILE_BEGIN), 1u);
  ASSERT_EQ(high, 1);
  // Writing beyond the end of the new file leaves a gap before the data that reads as zeros; on
  // file systems with sparse files it takes no space.
  ASSERT_TRUE(Write(h.get(), "tail"));

  DWORD sizeHigh = 0;
  // The size is 0x100000001 + 4 = 0x100000005, so the low half is 5 and the high half 1.
  EXPECT_EQ(GetFileSize(h.get(), &sizeHigh), 5u);
  EXPECT_EQ(sizeHigh, 1u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
  EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(tailPos + 4));
  struct stat st {};
  ASSERT_EQ(stat(Path("big").c_str(), &st), 0);
  // Asking stat directly checks the size without the layer's own bookkeeping.
  EXPECT_EQ(static_cast<ULONGLONG>(st.st_size), tailPos + 4);

  // A high part of 0 would turn the low half 0xFFFFFFFC into a move of almost 4 GiB forwards
  // instead of 4 bytes back.
  high = -1;  // -4 from the end as a 64-bit distance
  EXPECT_EQ(SetFilePointer(h.get(), -4, &high, FILE_END), 1u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(ReadAll(h.get()), "tail");

  char buf[5] = {};
  DWORD got = 0;
  // Starts one byte before the tail, so the result spans the gap and the data: a zero byte, then
  // the four letters.
  EXPECT_TRUE(QzReadFileAt(h.get(), tailPos - 1, buf, 5, &got));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::memcmp(buf, "\0tail", 5), 0);
  EXPECT_EQ(Position(h.get()), tailPos + 4);  // positioned reads leave the handle's position

  LARGE_INTEGER to{}, now{};
  // SetEndOfFile cuts at the handle's position, so the seek comes first. The cut at tailPos + 2 =
  // 0x100000003 leaves the first two bytes of the tail.
  to.QuadPart = static_cast<LONGLONG>(tailPos + 2);
  ASSERT_TRUE(SetFilePointerEx(h.get(), to, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, to.QuadPart);
  ASSERT_TRUE(SetEndOfFile(h.get()));
  EXPECT_EQ(GetFileSize(h.get(), &sizeHigh), 3u);
  EXPECT_EQ(sizeHigh, 1u);
  EXPECT_TRUE(QzWriteFileAt(h.get(), 0, "head", 4, &got));
  // The writer has to go before the next open: that one shares reading only and would be refused
  // while a handle with write access exists.
  h.Reset();
  ScopedHandle r(Open("big", kR, kSR, OPEN_EXISTING));
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(ReadAll(r.get(), 4), "head");
  EXPECT_EQ(GetFileSize(r.get(), &sizeHigh), 3u);
}

TEST_F(FilesTest, SharingRuleBetweenHandlesOfOneProcess) {
  struct Case {
    const char* name;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  };
  // The rule works both ways: each handle's access must be allowed by the other's sharing. In the
  // fifth case the first handle shares everything, yet the second is refused because its own
  // FILE_SHARE_READ doesn't allow the write access already held.
  const Case cases[] = {
      {"readers sharing read", kR, kSR, kR, kSR, true},
      {"a writer while a reader denies writing", kR, kSR, kRW, kSR, false},
      {"a writer sharing write while a reader denies writing", kR, kSR, kW, kSRW, false},
      {"a reader not sharing write while a writer holds write", kRW, kSR, kR, kSR, false},
      {"a reader not sharing write while a sharing writer holds write", kRW, kSRW, kR, kSR, false},
      {"a reader sharing write beside a sharing writer", kRW, kSRW, kR, kSRW, true},
      {"two writers sharing write", kRW, kSRW, kRW, kSRW, true},
      {"a reader while the first shares nothing", kR, 0, kR, kSR, false},
      {"a reader sharing nothing while another reads", kR, kSR, kR, kSW, false},
      {"a writer sharing write beside a reader sharing write", kR, kSRW, kW, kSRW, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "share" + std::to_string(n++);
    WriteText(name, "data");
    ScopedHandle first(Open(name, c.firstAccess, c.firstShare, OPEN_EXISTING));
    ASSERT_TRUE(first.valid());
    SetLastError(0);
    ScopedHandle second(Open(name, c.secondAccess, c.secondShare, OPEN_EXISTING));
    EXPECT_EQ(second.valid(), c.secondOpens);
    if (!c.secondOpens) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // Closing the first handle lifts its claim.
    second.Reset();
    first.Reset();
    // With both handles closed the same request must succeed. This shows that the first handle
    // alone caused a refusal, and that a refused open leaves no claim of its own behind.
    ScopedHandle again(Open(name, c.secondAccess, c.secondShare, OPEN_EXISTING));
    EXPECT_TRUE(again.valid());
  }
}

TEST_F(FilesTest, RefusedOpenNeverTruncates) {
  WriteText("f", "precious");
  // This handle shares reading only, so both opens below, which ask for write access, must be
  // refused.
  ScopedHandle reader(Open("f", kR, kSR, OPEN_EXISTING));
  ASSERT_TRUE(reader.valid());
  for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    SCOPED_TRACE(disposition == CREATE_ALWAYS ? "CREATE_ALWAYS" : "TRUNCATE_EXISTING");
    SetLastError(0);
    EXPECT_EQ(Open("f", kRW, kSRW, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Both dispositions empty a file when they succeed. The sharing check therefore has to come
    // before the truncation; opening with O_TRUNC first would destroy the data and only then
    // report the conflict.
    EXPECT_EQ(ReadText("f"), "precious");
  }
}

namespace {

// Runs one open in a child process: exit code 0 opened, 1 sharing violation, 2 anything else.
int OpenInChild(const std::u16string& path, DWORD access, DWORD share) {
  pid_t pid = fork();
  if (pid == 0) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    int code = h != INVALID_HANDLE_VALUE ? 0 : GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 2;
    // _exit ends the child without the exit handlers and stdio flushing inherited from the test
    // program, which would otherwise run twice. The end of the process also closes the handle.
    _exit(code);
  }
  int status = 0;
  // A failed fork or a child that died from a signal gives -1, which matches no expected result,
  // so it can't pass for a refusal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST_F(FilesTest, SharingRuleAcrossProcesses) {
  struct Case {
    const char* name;
    DWORD parentAccess, parentShare, childAccess, childShare;
    int childResult;
  };
  const Case cases[] = {
      {"child reads beside a reader", kR, kSR, kR, kSR, 0},
      {"child may not write beside a reader", kR, kSR, kRW, kSR, 1},
      {"child may not read while the parent writes", kRW, kSR, kR, kSR, 1},
      {"child reads and shares write beside a sharing writer", kRW, kSRW, kR, kSRW, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "xproc" + std::to_string(n++);
    WriteText(name, "data");
    ScopedHandle held(Open(name, c.parentAccess, c.parentShare, OPEN_EXISTING));
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(OpenInChild(WPath(name), c.childAccess, c.childShare), c.childResult);
    held.Reset();
    // The same open succeeds once the parent has let go; the first child's claim has ended with
    // its process.
    EXPECT_EQ(OpenInChild(WPath(name), c.childAccess, c.childShare), 0);
  }
}

TEST_F(FilesTest, WriterInAnotherProcessKeepsReadersOut) {
  WriteText("f", "data");
  // Two pipes keep the processes in step: the child reports that it holds the file, waits for the
  // parent's check, closes, and reports again. No step depends on timing.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const std::u16string path = WPath("f");
  pid_t pid = fork();
  if (pid == 0) {
    HANDLE h = CreateFileW(path.c_str(), kRW, kSR, nullptr, OPEN_EXISTING, 0, nullptr);
    // A failed open is reported as well, so the parent stops at its check for 'y' instead of
    // waiting for a byte that never comes.
    char ready = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    (void)!write(toParent[1], &ready, 1);
    // Only the arrival of the byte matters, not its value: the child keeps its handle until the
    // parent has tried its own open.
    char go;
    (void)!read(toChild[0], &go, 1);
    // Closed before the second report, so the parent's next open can't come too early and meet a
    // claim that is still held.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    (void)!write(toParent[1], &ready, 1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  SetLastError(0);
  // The parent has no handle on the file and the child opened its own after the fork, so the
  // refusal has to come from the other process's claim and not from a record within this process.
  EXPECT_EQ(Open("f", kR, kSR, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);  // the child has closed its handle
  ScopedHandle after(Open("f", kR, kSR, OPEN_EXISTING));
  EXPECT_TRUE(after.valid());
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(FilesTest, SeeksCostNoSystemCallAndReadsOne) {
  WriteText("f", std::string(64, 'a'));
  ScopedHandle h(Open("f", kRW, kSR, OPEN_EXISTING));
  ASSERT_TRUE(h.valid());
  char buf[16];
  DWORD got = 0;
  // Reset after the open, so that the system calls of opening the file are not counted.
  QzResetFileCallCounts();
  SetFilePointer(h.get(), 10, nullptr, FILE_BEGIN);
  SetFilePointer(h.get(), 5, nullptr, FILE_CURRENT);
  QzFileCallCounts c = QzGetFileCallCounts();
  // The handle keeps its position in memory: two moves take it to 10 + 5 = 15 and are counted as
  // seeks without asking the system.
  EXPECT_EQ(c.seeks, 2u);
  EXPECT_EQ(c.syscalls, 0u);

  ASSERT_TRUE(ReadFile(h.get(), buf, 16, &got, nullptr));
  ASSERT_TRUE(QzReadFileAt(h.get(), 60, buf, 16, &got));
  // Only 4 of the 16 bytes asked for lie between offset 60 and the end at 64.
  EXPECT_EQ(got, 4u);
  // 15 plus the 16 bytes of the plain read; the positioned read at 60 adds nothing.
  EXPECT_EQ(Position(h.get()), 31u);
  ASSERT_TRUE(WriteFile(h.get(), "b", 1, &got, nullptr));
  c = QzGetFileCallCounts();
  EXPECT_EQ(c.reads, 2u);
  EXPECT_EQ(c.writes, 1u);
  // Two reads and one write, one system call each. The Position call in between is a seek and
  // costs none.
  EXPECT_EQ(c.syscalls, 3u);
}

TEST_F(FilesTest, FileSizeFollowsWritesOfThisAndOtherHandles) {
  WriteText("f", "0123456789");
  {
    // Nobody else may write: the size is asked once and then follows this handle's changes.
    ScopedHandle h(Open("f", kRW, kSR, OPEN_EXISTING));
    ASSERT_TRUE(h.valid());
    DWORD high = 0;
    // This first query comes before the counters are reset, so the one request for the size stays
    // out of the count below.
    EXPECT_EQ(GetFileSize(h.get(), &high), 10u);
    QzResetFileCallCounts();
    // The move to the end works from the size already known. The write then takes it from 10 to 12
    // and the cut to 4, and both must update the remembered value, or the later answers would be
    // stale.
    SetFilePointer(h.get(), 0, nullptr, FILE_END);
    ASSERT_TRUE(Write(h.get(), "ab"));
    EXPECT_EQ(GetFileSize(h.get(), &high), 12u);
    SetFilePointer(h.get(), 4, nullptr, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(h.get()));
    EXPECT_EQ(GetFileSize(h.get(), nullptr), 4u);
    EXPECT_EQ(SetFilePointer(h.get(), 0, nullptr, FILE_END), 4u);
    EXPECT_EQ(QzGetFileCallCounts().syscalls, 2u);  // the write and the cut
  }
  EXPECT_EQ(ReadText("f"), "0123");
  {
    // With write sharing another handle may grow the file: every query asks the system.
    ScopedHandle a(Open("f", kRW, kSRW, OPEN_EXISTING));
    ScopedHandle b(Open("f", kR, kSRW, OPEN_EXISTING));
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(b.valid());
    // The handle b has now seen a size of 4. The write through a makes it 7, so an answer kept
    // from this query would be wrong below.
    EXPECT_EQ(GetFileSize(b.get(), nullptr), 4u);
    SetFilePointer(a.get(), 0, nullptr, FILE_END);
    ASSERT_TRUE(Write(a.get(), "xyz"));
    EXPECT_EQ(GetFileSize(b.get(), nullptr), 7u);
    EXPECT_EQ(SetFilePointer(b.get(), 0, nullptr, FILE_END), 7u);
  }
}

namespace {

// The stamp asks the system every time: a handle that caches its size (no FILE_SHARE_WRITE) still
// sees a program that writes without taking the lock, and the last-write time is GetFileTime's.
TEST_F(FilesTest, FileStampSeesWritersThatTakeNoLock) {
  WriteText("f", "0123456789");
  ScopedHandle h(Open("f", kR, kSR, OPEN_EXISTING));
  ASSERT_TRUE(h.valid());
  // Makes the handle learn the size before the other writer appears, so a stamp taken from that
  // remembered value would still say 10 later.
  EXPECT_EQ(GetFileSize(h.get(), nullptr), 10u);
  QzFileStamp before{};
  ASSERT_TRUE(QzGetFileStamp(h.get(), &before));
  EXPECT_EQ(before.size, 10u);
  FILETIME written{};
  ASSERT_TRUE(GetFileTime(h.get(), nullptr, nullptr, &written));
  // A FILETIME holds one 64-bit count in two 32-bit halves; the high half is widened before the
  // shift so that its bits aren't lost.
  EXPECT_EQ((static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime, before.lastWrite);
  struct stat st {};
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  // 11644473600 is the number of seconds from 1601 to 1970. Each second has 10000000 units, and
  // the nanoseconds are divided by 100: an mtime of 1 s becomes 116444736010000000.
  EXPECT_EQ(before.lastWrite, (static_cast<ULONGLONG>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                                  static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100)
      << "100 ns units since 1601";

  // The C library's fopen takes no lock, so the append goes through although the open handle
  // doesn't share writing.
  std::FILE* other = std::fopen(Path("f").c_str(), "ab");  // a capture program's append
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(std::fwrite("ab", 1, 2, other), 2u);
  // The two bytes may sit in the stream's buffer until fclose writes them out, so the second stamp
  // has to come after it.
  ASSERT_EQ(std::fclose(other), 0);
  QzFileStamp after{};
  ASSERT_TRUE(QzGetFileStamp(h.get(), &after));
  EXPECT_EQ(after.size, 12u);
  // The sizes 10 and 12 already differ, so the result holds even if both writes fall within one
  // tick of the file system's clock.
  EXPECT_FALSE(QzSameFileStamp(before, after));
  EXPECT_FALSE(QzGetFileStamp(INVALID_HANDLE_VALUE, &after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The folder of a name is flushed (the name itself need not exist); a folder that is not there
// is an error.
TEST_F(FilesTest, FlushFolderOfANameFlushesItsFolder) {
  WriteText("f", "x");
  EXPECT_TRUE(QzFlushFolderOf(WPath("f").c_str()));
  EXPECT_TRUE(QzFlushFolderOf(WPath("gone").c_str()));
  // A name without a folder part stands for the current folder and must not be treated as a
  // missing path.
  EXPECT_TRUE(QzFlushFolderOf(filetest::Wide("relative-name").c_str())) << "the current folder";
  EXPECT_FALSE(QzFlushFolderOf(WPath("missing/f").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
