// CQZVFileInfo: creation and the sharing rule, handle reuse, the consent paths of ReadFrameTable,
// the counting queries and WriteHeader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "QZVShared/FileInfo.h"
#include "QZVShared/Riff64.h"
#include "support/FakeProgress.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"

using namespace qzvtest;

namespace {

// The deleter gives one reference back through the static Release instead of deleting the object,
// so an info with further holders outlives its InfoPtr. An empty InfoPtr never calls it.
struct InfoRelease {
  void operator()(CQZVFileInfo* i) const { CQZVFileInfo::Release(i); }
};
using InfoPtr = std::unique_ptr<CQZVFileInfo, InfoRelease>;

// Opens by name and owns the resulting reference; on failure the pointer is empty and hr, when
// given, tells why. Tests that expect success must check the pointer before using it.
InfoPtr Open(const std::string& path, ULONG flags = FI_READ, HRESULT* hr = nullptr) {
  // Starts from a non-null dummy so that the null check after a failure proves Create itself
  // cleared the output; with a null start the check would pass even if Create left it alone.
  CQZVFileInfo* info = reinterpret_cast<CQZVFileInfo*>(0x1);
  const std::basic_string<WCHAR> name = WidePath(path);
  // INVALID_HANDLE_VALUE means there is no handle to take over, so Create opens the file by its
  // name.
  const HRESULT result = CQZVFileInfo::Create(&info, name.c_str(), flags, INVALID_HANDLE_VALUE);
  if (hr) *hr = result;
  if (FAILED(result)) {
    EXPECT_EQ(info, nullptr);
  }
  return InfoPtr(SUCCEEDED(result) ? info : nullptr);
}

TEST(FileInfoCreate, StartsWithOneReferenceAndTheContractValues) {
  TempDir dir;
  const std::string path = dir.Write("a.qzv", BuildCapture(InterleavedCapture(2, false)).bytes);
  // FI_NEW_FRAME_TABLE makes Create attach an empty frame table. It is a request for this one
  // call, not a mode of the file, which is why the flags checked below lack it and why the plain
  // open further down has no table.
  InfoPtr info = Open(path, FI_READ | FI_CAPTURE_FILE | FI_NEW_FRAME_TABLE);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fi_ui64Reserved0, 0u);
  EXPECT_EQ(info->fi_ui64Reserved1, 0u);
  EXPECT_EQ(info->fi_ui64StructSize, 72u);
  EXPECT_EQ(std::basic_string<WCHAR>(info->fi_pwszFileName), WidePath(path));
  EXPECT_NE(info->fi_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(info->fi_ui64FilePos, ~0ULL);
  ASSERT_NE(info->fi_pFrameTable, nullptr);
  EXPECT_EQ(info->fi_pFrameTable->ft_nVideoFrames, 0u);
  EXPECT_EQ(info->fi_pFrameTable->ft_pvfte, nullptr);
  EXPECT_NE(info->fi_pCritSec, nullptr);
  EXPECT_EQ(info->fi_ulFlags, FI_READ | FI_CAPTURE_FILE) << "FI_NEW_FRAME_TABLE is never stored";
  EXPECT_EQ(info->fi_lRefCount, 1);

  InfoPtr plain = Open(path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->fi_pFrameTable, nullptr);
}

TEST(FileInfoCreate, FailsCleanlyWhenTheFileDoesNotOpen) {
  TempDir dir;
  EXPECT_EQ(CQZVFileInfo::Create(nullptr, TEXT("x"), FI_READ, INVALID_HANDLE_VALUE), E_POINTER);
  LogCapture log;
  HRESULT hr = S_OK;
  InfoPtr missing = Open(dir.Path() + "/missing.qzv", FI_READ, &hr);
  // A missing file gives the same E_ACCESSDENIED as a sharing conflict below. Only the log tells
  // them apart: error 2 (file not found) here, ERROR_SHARING_VIOLATION there.
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_TRUE(log.Contains(TEXT("CQZVFileInfo::OpenFile:  ERROR failed to open file - GetLastError() = 2\n"))) << log.Dump();

  // Another handle holds write access: the sharing rule refuses the open.
  const std::string path = dir.Write("w.qzv", Bytes(100, 0));
  // The writer itself shares both reading and writing, so the refusal can only come from the
  // info's own open, which does not grant write sharing to others.
  FileHandle writer(CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.Valid());
  log.Clear();
  InfoPtr shared = Open(path, FI_READ, &hr);
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_TRUE(log.Contains(TEXT("CQZVFileInfo::OpenFile:  ERROR failed to open file - GetLastError() = ERROR_SHARING_VIOLATION\n")))
      << log.Dump();
  writer.Close();
  // The same open succeeds once the writer is gone. The temporary InfoPtr releases its reference
  // at the end of the statement.
  EXPECT_TRUE(Open(path));
}

TEST(FileInfoCreate, TakesOverAHandleAndClosesItWithTheLastReference) {
  TempDir dir;
  const std::string path = dir.Write("h.qzv", Bytes(100, 0));
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A raw pointer, because this test counts the releases itself; an InfoPtr would release once
  // more at the end of the scope.
  CQZVFileInfo* info = nullptr;
  // With this success the handle belongs to the info. The test must not close h afterwards, since
  // the last Release does that.
  ASSERT_EQ(CQZVFileInfo::Create(&info, WidePath(path).c_str(), FI_READ, h), S_OK);
  EXPECT_EQ(info->fi_hFile, h);
  info->fi_lRefCount = 2;  // a second holder
  EXPECT_EQ(CQZVFileInfo::Release(info), 1);
  // Still open without write sharing: a writer is refused.
  FileHandle writer(CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer.Valid());
  // Release returns the count that is left. At 0 the object is gone, so info must not be touched
  // after this line.
  EXPECT_EQ(CQZVFileInfo::Release(info), 0);
  FileHandle after(CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(after.Valid()) << "the last release closed the handle";
}

TEST(FileInfoOpenFile, ReusesTheHandleOnlyForTheSameFileAndMode) {
  TempDir dir;
  const std::string path = dir.Write("o.qzv", Bytes(100, 0));
  InfoPtr info = Open(path);
  ASSERT_TRUE(info);
  HANDLE first = info->fi_hFile;
  // Offset 40 marks the handle: a reused one still stands there, while a freshly opened one stands
  // at 0. Comparing handle values alone could mislead, because a closed handle's value may be
  // given out again.
  ASSERT_EQ(FileSeek64(first, 40, FILE_BEGIN), 40);
  // Same name, same low bits (other high bits do not count): the current handle, position kept.
  EXPECT_EQ(info->OpenFile(WidePath(path).c_str(), FI_READ | FI_CAPTURE_FILE), first);
  EXPECT_EQ(FileSeek64(info->fi_hFile, 0, FILE_CURRENT), 40);
  // Reuse also leaves the stored flags alone: the FI_CAPTURE_FILE passed in the call above is not
  // taken over.
  EXPECT_EQ(info->fi_ulFlags, FI_READ);
  // With write access: closed and opened again.
  HANDLE rw = info->OpenFile(WidePath(path).c_str(), FI_READ | FI_WRITE);
  ASSERT_NE(rw, INVALID_HANDLE_VALUE);
  EXPECT_EQ(info->fi_hFile, rw);
  EXPECT_EQ(FileSeek64(rw, 0, FILE_CURRENT), 0);
  EXPECT_EQ(info->fi_ulFlags, FI_READ | FI_WRITE);
  // A name in other letter case is another file on this platform's file system.
  std::string upper = path;
  // Replaces the last five characters, o.qzv, with O.QZV and leaves the directory part as it is,
  // so only the letter case of the file name differs.
  upper.replace(upper.size() - 5, 5, "O.QZV");
  if (!QZ_PLATFORM_WINDOWS) {
    LogCapture log;
    EXPECT_EQ(info->OpenFile(WidePath(upper).c_str(), FI_READ | FI_WRITE), INVALID_HANDLE_VALUE);
    // The old handle is closed before the new open is tried, so a failed OpenFile leaves the info
    // with no handle at all rather than with the previous one.
    EXPECT_EQ(info->fi_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(info->fi_ulFlags, FI_READ | FI_WRITE) << "a failed open keeps the old mode";
    EXPECT_TRUE(log.Contains(TEXT("GetLastError() = 2\n")));
  }
}

enum class Written { No, Yes };

// One way the host can answer, with what ReadFrameTable must return and whether the file may
// change. The result code alone does not show a write: S_FRAME_TABLE_REBUILT covers both outcomes,
// so written is checked separately.
struct ConsentCase {
  const char* name;
  bool withProgress;
  std::optional<HRESULT> answer;  // nullopt: no consent interface
  bool noWriteBack;
  HRESULT expect;
  Written written;
};

TEST(FileInfoReadFrameTable, AsksTheHostBeforeWritingARebuiltTableBack) {
  CaptureSpec spec = InterleavedCapture(3, true);
  // Without stored tables there is nothing to read, so each case must go through the rebuild path.
  // The frames list and the root are left open too, as in an interrupted capture.
  spec.tables = TableForms::None;
  spec.closeFramesList = spec.closeRoot = false;
  const Capture cap = BuildCapture(spec);
  const ConsentCase cases[] = {
      {"no progress object", false, std::nullopt, false, S_FRAME_TABLE_REBUILT, Written::No},
      {"no consent interface", true, std::nullopt, false, S_FRAME_TABLE_REBUILT, Written::No},
      {"consent S_OK", true, S_OK, false, S_FRAME_TABLE_REBUILT, Written::Yes},
      {"another success code", true, S_FALSE, false, S_FRAME_TABLE_REBUILT, Written::No},
      {"consent but no write-back allowed", true, S_OK, true, S_FRAME_TABLE_REBUILT, Written::No},
      {"refused with a failure code", true, E_ACCESSDENIED, false, E_FAIL, Written::No},
  };
  TempDir dir;
  int n = 0;
  for (const ConsentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy of the capture, since the consent case changes its file.
    const std::string path = dir.Write("c" + std::to_string(n++) + ".qzv", cap.bytes);
    FakeProgress progress;
    progress.SetPermission(c.answer);
    LogCapture log;
    {
      InfoPtr info = Open(path);
      ASSERT_TRUE(info);
      const HRESULT hr = info->ReadFrameTable(6, 3, 3, c.withProgress ? &progress : nullptr, c.noWriteBack);
      EXPECT_EQ(hr, c.expect) << log.Dump();
      // The host is asked before the scan. A failure code therefore stops everything: no table, no
      // progress started. S_FALSE or a missing interface only rules out the write, and the table
      // is still rebuilt in memory.
      if (c.expect == E_FAIL) {
        EXPECT_EQ(info->fi_pFrameTable, nullptr);
        EXPECT_TRUE(log.Contains(TEXT("CQZVFileInfo::ReadFrameTable:  ERROR unable to read frame table for file ") +
                                 WidePath(path) + TEXT(".\n")))
            << log.Dump();
        EXPECT_EQ(progress.CountOf(FakeProgress::Call::Begin), 0) << "no rebuild was attempted";
      } else {
        ASSERT_NE(info->fi_pFrameTable, nullptr);
        EXPECT_EQ(info->NumVideoFrames(), 3);
        EXPECT_EQ(info->NumAudioFrames(), 3);
        EXPECT_TRUE(log.Contains(TEXT("CQZVFileInfo::ReadFrameTable:  WARNING unable to read frame table for file ") +
                                 WidePath(path) + TEXT(".  Rebuilding ...\n")));
        // Writing back needs a reopen with write access, and the info keeps that mode afterwards.
        // Without a write it stays in read mode.
        EXPECT_EQ(info->fi_ulFlags & FI_MODE_MASK, c.written == Written::Yes ? FI_READ | FI_WRITE : FI_READ);
      }
      // The question is put exactly once whenever a progress object offers the interface, even in
      // the case where noWriteBack already rules out a write.
      if (c.withProgress) {
        EXPECT_EQ(progress.QueryInterfaceCount(), 1);
        if (c.answer) {
          ASSERT_EQ(progress.PermissionCalls().size(), 1u);
          EXPECT_EQ(progress.PermissionCalls()[0].status, S_FRAME_TABLE_REBUILT);
          EXPECT_EQ(progress.PermissionCalls()[0].reserved1, 0);
          EXPECT_EQ(progress.PermissionCalls()[0].reserved2, 0);
        }
      }
    }
    EXPECT_EQ(progress.RefCount(), 0) << "every reference came back";
    if (c.written == Written::Yes) {
      FileHandle f = FileHandle::Open(path);
      // Reads the stored table straight from the file with the same counts, past any table held in
      // memory, so a non-null result proves that the write reached the disk.
      CQZVFrameTable* back = CQZVFrameTable::Read(f.Get(), 6, 3, 3);
      EXPECT_NE(back, nullptr) << "the table was written back";
      CQZVFrameTable::DestroyAndFree(back);
    } else {
      EXPECT_EQ(ReadWholeFile(path), cap.bytes) << "the file is unchanged";
    }
  }
}

// A program that takes no lock (a capture) appends to the file while the host is asked or the
// file is scanned: the rebuilt table serves this session from memory, nothing is written, and
// the host hears why.
class GrowingProgress : public FakeProgress {
 public:
  // The moments at which the file grows: inside the consent question, at the start of the scan and
  // at its end. Together they check that growth is noticed across the whole repair, not just
  // during the scan.
  enum class When { Asked, ScanStarts, ScanEnds };
  GrowingProgress(std::string path, When when) : m_path(std::move(path)), m_when(when) {}
  // The file grows before the call is passed on, so by the time the caller gets the consent the
  // file is already longer. The two overrides below keep the same order.
  HRESULT STDMETHODCALLTYPE RequestPermission(HRESULT status, LONG_PTR a, LONG_PTR b) override {
    Grow(When::Asked);
    return FakeProgress::RequestPermission(status, a, b);
  }
  HRESULT STDMETHODCALLTYPE BeginProgress(const char* caption, LONG minimum, LONG maximum) override {
    Grow(When::ScanStarts);
    return FakeProgress::BeginProgress(caption, minimum, maximum);
  }
  HRESULT STDMETHODCALLTYPE EndProgress() override {
    Grow(When::ScanEnds);
    return FakeProgress::EndProgress();
  }
  // Both result and latch: true once the bytes are written and the file is closed, after which
  // Grow does nothing more. The test reads it to learn whether the append was possible at all.
  bool grew = false;

 private:
  void Grow(When now) {
    if (now != m_when || grew) return;
    std::FILE* f = std::fopen(m_path.c_str(), "ab");  // no sharing rule: as a capture program writes
    if (!f) return;
    // Eight bytes are only the ID of a chunk, half of its 16-byte header. Even a fragment that is
    // no complete chunk must count as growth.
    grew = std::fwrite("QZJVVF64", 1, 8, f) == 8;
    grew = std::fclose(f) == 0 && grew;
  }
  std::string m_path;
  When m_when;
};

TEST(FileInfoReadFrameTable, WritesNothingIntoAFileThatGrowsDuringTheRepair) {
  CaptureSpec spec = InterleavedCapture(3, true);
  spec.tables = TableForms::None;
  spec.closeFramesList = spec.closeRoot = false;
  const Capture cap = BuildCapture(spec);
  const struct {
    const char* name;
    GrowingProgress::When when;
  } cases[] = {
      {"while the host is asked", GrowingProgress::When::Asked},
      {"as the scan starts", GrowingProgress::When::ScanStarts},
      {"as the scan ends", GrowingProgress::When::ScanEnds},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("g.qzv", cap.bytes);
    GrowingProgress progress(path, c.when);
    progress.SetPermission(S_OK);
    LogCapture log;
    // Starts as true so that the false expected below proves ReadFrameTable set it. The return
    // value is S_FRAME_TABLE_REBUILT either way, so this output is how a caller learns that
    // nothing was written.
    bool writeBack = true;
    {
      InfoPtr info = Open(path);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->ReadFrameTable(6, 3, 3, &progress, false, &writeBack), S_FRAME_TABLE_REBUILT);
      // GTEST_SKIP returns from the whole test, so the remaining cases are not run either.
      if (!progress.grew) GTEST_SKIP() << "the system's sharing rule keeps other writers out while the file is open";
      EXPECT_FALSE(writeBack);
      EXPECT_EQ(info->NumVideoFrames(), 3) << "the table serves this session from memory";
      EXPECT_TRUE(log.Contains(TEXT("CQZVFileInfo::ReadFrameTable:  ERROR the file is still being written (it grew during "
                                    "the scan) - the frame table is not written back to ") +
                               WidePath(path) + TEXT(".\n")))
          << log.Dump();
    }
    Bytes expected = cap.bytes;
    for (const char ch : std::string("QZJVVF64")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(ReadWholeFile(path), expected) << "only the other program's bytes were added";
  }
}

TEST(FileInfoReadFrameTable, ReadsAGoodTableWithoutAskingAndOnlyOnce) {
  TempDir dir;
  const std::string path = dir.Write("g.qzv", BuildCapture(InterleavedCapture(3, true)).bytes);
  InfoPtr info = Open(path);
  FakeProgress progress;
  progress.SetPermission(S_OK);
  EXPECT_EQ(info->ReadFrameTable(6, 3, 3, &progress, false), S_OK);
  // An intact table needs no consent: the host is not even asked for the interface, and no
  // progress is shown.
  EXPECT_EQ(progress.QueryInterfaceCount(), 0);
  EXPECT_TRUE(progress.Calls().empty());
  CQZVFrameTable* first = info->fi_pFrameTable;
  // S_FALSE says a table is already loaded. It is kept, not replaced, so pointers to it stay valid
  // across a repeated call.
  EXPECT_EQ(info->ReadFrameTable(6, 3, 3, &progress, false), S_FALSE);
  EXPECT_EQ(info->fi_pFrameTable, first);
}

TEST(FileInfoReadFrameTable, AStoredTableIsTakenAsIntactOnlyWhileTheHeaderAgreesWithIt) {
  const Capture built = BuildCapture(InterleavedCapture(3, true));
  // Turns an offset within the header record into a file offset by stepping over the chunk's
  // 16-byte header (8-byte ID, 8-byte size).
  const auto fieldAt = [&](std::size_t offset) { return built.headerPos + 16 + offset; };
  ULONG maxVideo = 0;
  std::memcpy(&maxVideo, &built.bytes[fieldAt(68)], 4);
  // Guards the case below that uses maxVideo - 1: from 0 it would wrap to the largest 32-bit value
  // and test a size that is too large instead of too small.
  ASSERT_GT(maxVideo, 0u);
  const struct {
    // Each case changes one header field while the stored table stays the same. The counts must
    // match the table exactly, but the largest video size is only an upper bound: 0 or a larger
    // value passes, one byte too small does not.
    const char* name;
    std::size_t offset;  // in the video header record; 0: as built
    std::uint64_t value;
    std::size_t width;
    bool intact;
  } cases[] = {
      {"as written", 0, 0, 0, true},
      {"largest video size not recorded (0)", 68, 0, 4, true},
      {"largest video size larger than any frame", 68, maxVideo + 1000, 4, true},
      {"largest video size smaller than a frame", 68, maxVideo - 1, 4, false},
      {"one video frame fewer", 16, 2, 8, false},
      {"no video frames (an interrupted count)", 16, 0, 8, false},
      {"no audio frames", 72, 0, 8, false},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = built.bytes;
    // Copies the low width bytes of the 64-bit value, which relies on little-endian order. Width 0
    // leaves the record as built.
    if (c.width) std::memcpy(&bytes[fieldAt(c.offset)], &c.value, c.width);
    const std::string path = dir.Write("a" + std::to_string(n++) + ".qzv", bytes);
    InfoPtr info = Open(path);
    ASSERT_TRUE(info);
    // The arguments are the same in each case, so a different result can only come from the header
    // in the file. A rejected table is rebuilt by scanning, which finds the three frames again.
    EXPECT_EQ(info->ReadFrameTable(6, 3, 3, nullptr, false), c.intact ? S_OK : S_FRAME_TABLE_REBUILT);
    EXPECT_EQ(info->NumVideoFrames(), 3) << "the frames are the file's either way";
    info.reset();
    EXPECT_EQ(ReadWholeFile(path), bytes) << "nothing is written without consent";
  }
}

TEST(FileInfoReadFrameTable, FallsBackToReadingWhenTheFileCannotBeWritten) {
  CaptureSpec spec = InterleavedCapture(2, false);
  spec.tables = TableForms::None;
  const Capture cap = BuildCapture(spec);
  TempDir dir;
  const std::string path = dir.Write("s.qzv", cap.bytes);
  // Another reader without write sharing keeps the rebuilt table from being written.
  FileHandle other = FileHandle::Open(path);
  InfoPtr info = Open(path);
  FakeProgress progress;
  progress.SetPermission(S_OK);
  LogCapture log;
  // Consent was given, but the reopen for writing fails because other does not share writing. The
  // call still succeeds with the table in memory, and the info goes back to a read handle.
  EXPECT_EQ(info->ReadFrameTable(6, 2, 0, &progress, false), S_FRAME_TABLE_REBUILT);
  EXPECT_TRUE(log.Contains(TEXT("GetLastError() = ERROR_SHARING_VIOLATION"))) << log.Dump();
  EXPECT_NE(info->fi_hFile, INVALID_HANDLE_VALUE) << "reopened for reading";
  EXPECT_EQ(info->fi_ulFlags & FI_MODE_MASK, FI_READ);
  EXPECT_EQ(info->NumVideoFrames(), 2);
  EXPECT_EQ(ReadWholeFile(path), cap.bytes);

  // A file that cannot be rebuilt either.
  Capture garbage = BuildCapture(spec);
  // A list header takes 24 bytes (ID 8, size 8, type 8), so this spoils the first letter of the ID
  // of the list's first child.
  garbage.bytes[garbage.listPos + 24] = 'X';
  const std::string bad = dir.Write("b.qzv", garbage.bytes);
  InfoPtr badInfo = Open(bad);
  // The host still consents here, so E_FAIL comes from the failed rebuild and not from a refusal.
  EXPECT_EQ(badInfo->ReadFrameTable(6, 2, 0, &progress, false), E_FAIL);
  EXPECT_EQ(badInfo->fi_pFrameTable, nullptr);
}

TEST(FileInfoQueries, CountFramesAndSamplesUnderTheLock) {
  TempDir dir;
  const std::string path = dir.Write("q.qzv", Bytes(100, 0));
  InfoPtr info = Open(path);
  LogCapture log;
  // -1 means there is no table to count in, which differs from the 0 that an existing table
  // without audio frames gives below.
  EXPECT_EQ(info->NumVideoFrames(), -1);
  EXPECT_EQ(info->NumAudioFrames(), -1);
  EXPECT_EQ(info->AudioTotalLengthSamples(), -1);
  EXPECT_EQ(info->CheckFrameTable(), E_FAIL);
  EXPECT_TRUE(log.Texts().empty()) << "no table is not an error: " << log.Dump();

  info->fi_pFrameTable = CQZVFrameTable::CreateEmpty();
  info->fi_pFrameTable->AppendVideoFrame(100, 50);
  EXPECT_EQ(info->AudioTotalLengthSamples(), 0) << "no audio frames";
  info->fi_pFrameTable->AppendAudioFrame(200, 16, 500, 1000);
  info->fi_pFrameTable->AppendAudioFrame(300, 16, 1500, 1000);
  EXPECT_EQ(info->NumVideoFrames(), 1);
  EXPECT_EQ(info->NumAudioFrames(), 2);
  // The two frames start at 500 and 1500 and hold 1000 samples each, so the audio spans 500 to
  // 2500, which is 2000 samples. The starting offset of 500 is not part of the length.
  EXPECT_EQ(info->AudioTotalLengthSamples(), 2000);
  EXPECT_EQ(info->CheckFrameTable(), S_OK);

  struct Case {
    const char* name;
    bool dropLock;
    LONG refs;
  } cases[] = {{"lock gone", true, 1}, {"no references left", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept so that the lock can be put back. Each case disables one condition only, which shows
    // that a missing lock and a count of 0 are each enough to refuse access.
    CRITICAL_SECTION* lock = info->fi_pCritSec;
    if (c.dropLock) info->fi_pCritSec = nullptr;
    info->fi_lRefCount = c.refs;
    log.Clear();
    EXPECT_EQ(info->NumVideoFrames(), -1);
    EXPECT_EQ(info->NumAudioFrames(), -1);
    EXPECT_EQ(info->AudioTotalLengthSamples(), -1);
    EXPECT_EQ(info->CheckFrameTable(), E_FAIL);
    // Both cases log the same text, so a count of 0 is also reported as a missing critical
    // section.
    for (const WCHAR* m :
         {TEXT("CQZVFileInfo::NumVideoFrames:  ERROR no critical section -> no access to frame table -> can't get NumVideoFrames\n"),
          TEXT("CQZVFileInfo::NumAudioFrames:  ERROR no critical section -> no access to frame table -> can't get NumAudioFrames\n"),
          TEXT("CQZVFileInfo::AudioTotalLengthSamples:  ERROR no critical section -> no access to frame table -> can't get AudioTotalLengthSamples\n"),
          TEXT("CQZVFileInfo::CheckFrameTable:  ERROR no critical section -> no access to frame table -> can't get Check frame table\n")}) {
      EXPECT_TRUE(log.Contains(m)) << log.Dump();
    }
    // Both fields must be valid again before the InfoPtr gives its reference back at the end of
    // the test.
    info->fi_pCritSec = lock;
    info->fi_lRefCount = 1;
  }
}

// A root with the given header chunks (ID and data size) and nothing else.
// WriteHeader of the record whose 112 bytes the test laid out.
HRESULT WriteRecord(CQZVFileInfo& info, const void* bytes) {
  // Copies the bytes into a properly typed and aligned record; the caller must supply at least
  // sizeof record bytes.
  JPEGVIDEOHEADER record;
  std::memcpy(&record, bytes, sizeof record);
  return info.WriteHeader(&record);
}

Bytes HeaderFile(const std::vector<std::pair<const char*, std::size_t>>& chunks) {
  QzvFileBuilder b;
  const std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
  // The 0xEE filling marks bytes that WriteHeader did not touch, so the test can see where each
  // write stopped.
  for (const auto& [id, size] : chunks) b.Leaf(id, Bytes(size, 0xEE));
  b.EndList(root);
  return b.Take();
}

TEST(FileInfoWriteHeader, WritesBothRecordsAndReturnsToThePosition) {
  VideoHeaderRecord header;
  header.i64NumVideoFrames = 1234;
  header.ulMaxVideoFrameSize = 777;
  const Bytes record = AsBytes(&header, sizeof header);
  // The bytes written to a chunk are the smallest of three sizes: the record's own size field, the
  // 112-byte record and the chunk's data. A field of 80 gives 80 in a 112-byte chunk but 72 in a
  // 72-byte one; a field of 5000 gives 112 in a 200-byte chunk.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::size_t>> chunks;
    std::uint32_t sizeField;
    HRESULT expect;
    std::vector<std::size_t> writtenPerChunk;
  } cases[] = {
      {"short record only", {{"QZJVHD64", 72}}, 112, S_OK, {72}},
      {"full record only", {{"QZJVH264", 112}}, 112, S_OK, {112}},
      {"both", {{"QZJVH264", 112}, {"QZJVHD64", 72}}, 112, S_OK, {112, 72}},
      {"short chunks take what fits", {{"QZJVHD64", 40}, {"QZJVH264", 60}}, 112, S_OK, {40, 60}},
      {"record smaller than its chunk", {{"QZJVH264", 112}, {"QZJVHD64", 72}}, 80, S_OK, {80, 72}},
      {"size field beyond the record never reads past it", {{"QZJVH264", 200}, {"QZJVHD64", 72}}, 5000, S_OK, {112, 72}},
      {"no header chunk", {{"QZWFMT64", 18}}, 112, E_FAIL, {0}},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = HeaderFile(c.chunks);
    const std::string path = dir.Write("h" + std::to_string(n++) + ".qzv", before);
    InfoPtr info = Open(path);
    ASSERT_TRUE(info);
    // The info is open for reading only, so WriteHeader has to reopen the file, and a new handle
    // starts at 0. Finding 5 again proves the position was carried over, also when no header chunk
    // is found.
    ASSERT_EQ(FileSeek64(info->fi_hFile, 5, FILE_BEGIN), 5);
    Bytes rec = record;
    // The record's first four bytes are its size field; they are replaced here with the size under
    // test.
    std::memcpy(rec.data(), &c.sizeField, 4);
    EXPECT_EQ(WriteRecord(*info, rec.data()), c.expect);
    EXPECT_EQ(FileSeek64(info->fi_hFile, 0, FILE_CURRENT), 5) << "position restored";
    info.reset();
    const Bytes after = ReadWholeFile(path);
    ASSERT_EQ(after.size(), before.size());
    // The first chunk follows the 24-byte root header. With chunks of 112 and 72 bytes, the first
    // one's data runs from 40 to 152, and the second one's starts at 168, after its own 16-byte
    // header.
    std::size_t at = 24;
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      const std::size_t data = at + 16, size = c.chunks[k].second, written = c.writtenPerChunk[k];
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t expect = i < written ? rec[i] : 0xEE;
        ASSERT_EQ(after[data + i], expect) << "chunk " << k << " byte " << i;
      }
      at = data + size;
    }
  }
}

TEST(FileInfoWriteHeader, RefusesWithoutHandleOrLock) {
  TempDir dir;
  const std::string path = dir.Write("x.qzv", HeaderFile({{"QZJVHD64", 72}}));
  InfoPtr info = Open(path);
  VideoHeaderRecord header;
  info->CloseFile();
  // A closed file gives E_HANDLE, while the missing reference below gives E_FAIL, so callers can
  // tell the two apart.
  EXPECT_EQ(WriteRecord(*info, &header), E_HANDLE);
  ASSERT_NE(info->OpenFile(WidePath(path).c_str(), FI_READ), INVALID_HANDLE_VALUE);
  info->fi_lRefCount = 0;
  EXPECT_EQ(WriteRecord(*info, &header), E_FAIL);
  // Restored so that the last call gets past the reference check, and so that the InfoPtr can
  // release its one reference at the end.
  info->fi_lRefCount = 1;
  // Another reader without write sharing: the reopen for writing fails, the info reads again.
  FileHandle other = FileHandle::Open(path);
  EXPECT_EQ(WriteRecord(*info, &header), E_ACCESSDENIED);
  EXPECT_NE(info->fi_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(info->fi_ulFlags & FI_MODE_MASK, FI_READ);
}

}  // namespace
