// The rebuild and the repair under single injected faults, in this process's own seam
// (platform/faultinjection.h): a failed allocation ends the rebuild instead of dropping a frame,
// and every cut, write and flush of the repair is checked, in an order that leaves the header
// counts of the interrupted capture (0) until the table and the sizes are on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "QZVShared/FileInfo.h"
#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "platform/faultinjection.h"
#include "support/FakeProgress.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"

using namespace qzvtest;

namespace {

struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using TablePtr = std::unique_ptr<CQZVFrameTable, TableDeleter>;

// Clears the process's plan when a test ends, however it ends.
struct PlanScope {
  explicit PlanScope(const char* plan) { EXPECT_TRUE(QzFaultInjectionSetPlan(plan)) << plan; }
  ~PlanScope() { QzFaultInjectionSetPlan(nullptr); }
};

// Three video frames each followed by an audio frame, the last audio frame torn; no tables,
// sizes and header counts 0 (what an interrupted capture leaves).
Capture TornCapture() {
  CaptureSpec spec = InterleavedCapture(3, true);
  spec.fillHeaderCounts = false;
  spec.header.ulFlags = kFlagAvi;
  spec.tables = TableForms::None;
  spec.closeFramesList = spec.closeRoot = false;
  Capture cap = BuildCapture(spec);
  cap.CutAt(cap.bytes.size() - 100);
  return cap;
}

std::uint64_t VideoCountOfHeader(const Bytes& file) {
  std::uint64_t n = 0;
  std::memcpy(&n, file.data() + 24 + 16 + 16, 8);  // "QZJVH264" is the root's first child
  return n;
}

TEST(FaultInjection, APlanFiresAtItsCallOnlyAndATagStartsItAgain) {
  for (const char* bad : {"write", "write:0", "write:x", "paint:1", "write:1:", "write:1:5x"}) {
    EXPECT_FALSE(QzFaultInjectionSetPlan(bad)) << bad;
  }
  {
    PlanScope plan("flush:2:5");
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Write), QzFaultAction::Proceed) << "not what the family counts";
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Flush), QzFaultAction::Proceed);
    SetLastError(0);
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Flush), QzFaultAction::Fail);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Flush), QzFaultAction::Proceed) << "fires once";
    EXPECT_EQ(QzFaultInjectionFired(), 1u);
  }
  {
    PlanScope plan("freeze:2@a");
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Truncate), QzFaultAction::Proceed);
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Write), QzFaultAction::Pretend);
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Flush), QzFaultAction::Pretend) << "the file stays as it is from then on";
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Allocation), QzFaultAction::Proceed);
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::New), QzFaultAction::Proceed) << "a program's operator new is no file change";
  }
  {
    PlanScope plan("new:2");
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::Allocation), QzFaultAction::Proceed) << "the frame table code's are not counted";
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::New), QzFaultAction::Proceed);
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::New), QzFaultAction::Fail);
    EXPECT_EQ(QzFaultCheck(QzFaultPoint::New), QzFaultAction::Proceed);
  }
  EXPECT_EQ(QzFaultCheck(QzFaultPoint::Write), QzFaultAction::Proceed) << "no plan";
}

TEST(RepairFaults, AFailedEntryAllocationEndsTheRebuildInsteadOfDroppingAFrame) {
  const Capture cap = TornCapture();
  TempDir dir;
  const std::string path = dir.Write("torn.qzv", cap.bytes);
  FileHandle f = FileHandle::Open(path);
  int outOfMemory = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("alloc:" + std::to_string(n));
    const std::string plan = "alloc:" + std::to_string(n);
    LogCapture log;
    HRESULT hr = S_OK;
    QzFaultInjectionSetPlan(plan.c_str());
    TablePtr t(CQZVFrameTable::Build(f.Get(), nullptr, &hr));
    const bool fired = QzFaultInjectionFired() > 0;
    QzFaultInjectionSetPlan(nullptr);
    if (!fired) break;
    if (t) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(t->ft_nVideoFrames, 3u) << "a table holds every whole frame or is not made";
      EXPECT_EQ(t->ft_nAudioFrames, 2u);
    } else {
      EXPECT_EQ(hr, E_OUTOFMEMORY);
      EXPECT_TRUE(log.Contains(TEXT("  ERROR out of memory"))) << log.Dump();
      ++outOfMemory;
    }
  }
  EXPECT_GT(outOfMemory, 0) << "the entries' allocations were reached";
}

TEST(RepairFaults, EachStepThatFailsEndsTheRepairWithItsErrorBeforeTheCountsAreWritten) {
  struct Case {
    const char* plan;
    const WCHAR* step;
    HRESULT expect;
  };
  const Case cases[] = {
      {"truncate:1", TEXT("cutting the file behind the last whole frame"), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
      {"flush:1", TEXT("flushing the cut to disk"), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
      // The first table's chunk header, alone, then the tables.
      {"write:1", TEXT("writing the frame table"), HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"flush:2", TEXT("flushing the first frame table header to disk"), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
      {"write:4:29", TEXT("writing the frame table"), HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)},
      {"flush:3", TEXT("flushing the frame table to disk"), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
      {"write:8", TEXT("writing the frames list size"), HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"write:9", TEXT("writing the root size"), HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      // The last write: the full header record, which the reader takes its counts from.
      {"write:10", TEXT("writing the counts of the QZJVH264 header record"), HRESULT_FROM_WIN32(ERROR_DISK_FULL)},
      {"flush:4", TEXT("flushing the corrected sizes to disk"), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
      {"flush:5", TEXT("flushing the corrected sizes and counts to disk"), HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)},
      {"alloc:3", TEXT("writing the frame table"), E_OUTOFMEMORY},
  };
  const Capture cap = TornCapture();
  TempDir dir;
  TablePtr table;
  {
    const std::string path = dir.Write("scan.qzv", cap.bytes);
    FileHandle f = FileHandle::Open(path);
    table.reset(CQZVFrameTable::Build(f.Get(), nullptr));
    ASSERT_TRUE(table);
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    const std::string path = dir.Write("c" + std::to_string(n++) + ".qzv", cap.bytes);
    FileHandle f = FileHandle::Open(path, true);
    LogCapture log;
    HRESULT hr;
    {
      PlanScope plan(c.plan);
      hr = table->AppendFrameTableToFile(f.Get(), 0);
      EXPECT_EQ(QzFaultInjectionFired(), 1u);
    }
    f.Close();
    EXPECT_EQ(hr, c.expect);
    EXPECT_TRUE(log.Contains(TEXT("CQZVFrameTable::Repair:  ERROR ") + std::basic_string<WCHAR>(c.step) + TEXT(" failed")))
        << log.Dump();
    if (c.plan != std::string("flush:5")) {
      EXPECT_EQ(VideoCountOfHeader(ReadWholeFile(path)), 0u) << "the counts stay 0, so the next open rebuilds";
    }
  }
  // Without a fault: every flush is made, and the counts are written.
  const std::string path = dir.Write("clean.qzv", cap.bytes);
  FileHandle f = FileHandle::Open(path, true);
  EXPECT_EQ(table->AppendFrameTableToFile(f.Get(), 0), S_OK);
  f.Close();
  EXPECT_EQ(VideoCountOfHeader(ReadWholeFile(path)), 3u);
}

// Reading a stored table under every single failed allocation: the read either fails or gives
// the whole table; it never takes a later chunk of the same ID, nor the position table (which
// has no audio) because the entry list could not be read for want of memory.
TEST(ReadFaults, AFailedAllocationFailsTheReadAndNeverGivesAnotherTable) {
  TempDir dir;
  {
    // Two position tables: the second is never the answer for the first.
    QzvFileBuilder b;
    const std::size_t root = b.BeginList("QZRIFF64", "QZJVID64");
    b.Leaf("QZJVFT64", Bytes(8, 0x11));
    b.Leaf("QZJVFT64", Bytes(16, 0x22));
    b.EndList(root);
    const FileHandle f = FileHandle::Open(dir.Write("two.qzv", b.Data()));
    R64ChunkInfo* riff = R64OpenRiff(f.Get(), R64TYPE_QZJVID64);
    ASSERT_NE(riff, nullptr);
    {
      PlanScope plan("alloc:1");
      SetLastError(ERROR_SUCCESS);
      EXPECT_EQ(R64FindFirstChunk(f.Get(), riff, R64ID_QZJVFT64), nullptr) << "not the later chunk";
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
    R64LeafInfo* first = R64FindFirstChunk(f.Get(), riff, R64ID_QZJVFT64);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->rc_ui64Size, 8u);
    R64FreeInfo(&first);
    R64FreeInfo(&riff);
  }
  // A version 1 capture with both table forms: under a fault the audio never goes missing.
  CaptureSpec spec = InterleavedCapture(3, true);
  spec.header.ulVersion = 1;
  spec.tables = TableForms::Both;
  const std::string path = dir.Write("v1.qzv", BuildCapture(spec).bytes);
  const FileHandle f = FileHandle::Open(path);
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    const std::string text = "alloc:" + std::to_string(n);
    PlanScope plan(text.c_str());
    TablePtr table(CQZVFrameTable::Read(f.Get(), 1, 3, 3));
    if (table) {
      EXPECT_EQ(table->ft_nVideoFrames, 3u);
      EXPECT_EQ(table->ft_nAudioFrames, 3u) << "a success keeps the audio";
    }
  }
}

// Memory that runs out while a good stored table is read or checked against the file is no damage:
// the read fails with E_OUTOFMEMORY, the host is never asked for a rebuild (with consent that
// would write the table again), and the file keeps every byte.
TEST(ReadFaults, MemoryThatRunsOutWhileTheTableIsCheckedAsksForNoRebuild) {
  TempDir dir;
  const std::string path = dir.Write("good.qzv", BuildCapture(InterleavedCapture(3, true)).bytes);
  const Bytes before = ReadWholeFile(path);
  const std::basic_string<WCHAR> name = WidePath(path);
  int outOfMemory = 0;
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE("alloc:" + std::to_string(n));
    CQZVFileInfo* info = nullptr;
    ASSERT_EQ(CQZVFileInfo::Create(&info, name.c_str(), FI_READ, INVALID_HANDLE_VALUE), S_OK);
    FakeProgress progress;
    progress.SetPermission(S_OK);
    HRESULT hr = E_UNEXPECTED;
    {
      const std::string text = "alloc:" + std::to_string(n);
      PlanScope plan(text.c_str());
      hr = info->ReadFrameTable(6, 3, 3, &progress, false);
    }
    EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << std::hex << hr;
    EXPECT_TRUE(progress.PermissionCalls().empty()) << "asked for a rebuild of an intact table";
    if (hr == E_OUTOFMEMORY) ++outOfMemory;
    CQZVFileInfo::Release(info);
  }
  EXPECT_GT(outOfMemory, 2) << "the plan reached the read and the check";
  EXPECT_EQ(ReadWholeFile(path), before);
}

}  // namespace
