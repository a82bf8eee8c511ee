// The frame table's on-disk forms: what the writer lays down byte for byte, and what the readers
// accept, reject and fall back to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"

using namespace qzvtest;

namespace {

// Writes frame tables to temporary files and reads them back, comparing bytes, entries, results
// and messages. Captures come from the file builder, with either table form, both or none, and are
// damaged in memory before they are saved. The entry list is read first; the position form, which
// has neither sizes nor audio, serves only as fallback for versions 0 and 1. The last tests damage
// tables at random and require Read to agree with ReferenceRead, a plain chunk-by-chunk walk kept
// here for comparison. What ties the parts together is the set of counts passed in: a table that
// does not match them exactly is rejected.
struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using TablePtr = std::unique_ptr<CQZVFrameTable, TableDeleter>;

// Each append must succeed, so this helper is only for entries without the invalid marker.
TablePtr TableOf(const std::vector<VFTE>& video, const std::vector<AFTE>& audio = {}) {
  TablePtr t(CQZVFrameTable::CreateEmpty());
  for (const VFTE& e : video) EXPECT_TRUE(t->AppendVideoFrame(ULONGLONG{e.ui64Pos}, ULONG{e.sztSize}));
  for (const AFTE& e : audio) EXPECT_TRUE(t->AppendAudioFrame(ULONGLONG{e.ui64Pos}, ULONG{e.sztSize}, ULONGLONG{e.ui64StartSample}, ULONG{e.ulLengthSamples}));
  return t;
}

std::vector<VFTE> VideoOf(const CQZVFrameTable* t) { return {t->ft_pvfte, t->ft_pvfte + t->ft_nVideoFrames}; }
// A table without audio may have no audio array, which becomes an empty vector here.
std::vector<AFTE> AudioOf(const CQZVFrameTable* t) {
  return t->ft_pafte ? std::vector<AFTE>(t->ft_pafte, t->ft_pafte + t->ft_nAudioFrames) : std::vector<AFTE>{};
}


// The sizes a position-only table gives back: the distance to the next position.
std::vector<VFTE> AsReadFromPositions(const std::vector<VFTE>& video) {
  std::vector<VFTE> out = video;
  // The last size stays as it is, because the position form ends with the end of the last frame:
  // {100, 50}, {150, 70} is stored as 100, 150, 220, and 220 - 150 gives 70 again. Audio lying
  // between two video frames is counted into the earlier one's size.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].sztSize = static_cast<ULONG>(video[i + 1].ui64Pos - video[i].ui64Pos);
  return out;
}

TEST(FrameTableWrite, LaysDownBothFormsAtTheFilePosition) {
  TempDir dir;
  Capture cap = BuildCapture(InterleavedCapture(3, true));
  // Keeps the complete capture before its tables are cut off; this is what Write has to reproduce.
  const Capture expected = cap;
  cap.CutTables();
  const std::string path = dir.Write("t.qzv", cap.bytes);
  {
    FileHandle f = FileHandle::Open(path, true);
    ASSERT_TRUE(f.Valid());
    // Write starts at the current file position, so the handle has to stand at the end of the
    // frame data first.
    ASSERT_EQ(FileSeek64(f.Get(), 0, FILE_END), static_cast<LONGLONG>(cap.listEnd));
    TablePtr t = TableOf(cap.video, cap.audio);
    ULONG maxSize = 0;
    EXPECT_EQ(t->Write(f.Get(), 0, &maxSize), S_OK);
    // Works out the expected maximum independently: the last frame counts with its own size, the
    // others with the distance to the next video frame.
    ULONG largest = cap.video.back().sztSize;
    for (std::size_t i = 0; i + 1 < cap.video.size(); ++i) {
      largest = std::max(largest, static_cast<ULONG>(cap.video[i + 1].ui64Pos - cap.video[i].ui64Pos));
    }
    EXPECT_EQ(maxSize, largest) << "the largest distance spans a video and an audio frame";
    // With audio in between, that distance exceeds the largest video entry, so a reader must size
    // its buffer by this value and not by the entries.
    EXPECT_GT(maxSize, t->MaxVideoFrameSize());
    // The file position is left behind the last table, ready for whatever follows.
    EXPECT_EQ(FileSeek64(f.Get(), 0, FILE_CURRENT), static_cast<LONGLONG>(expected.bytes.size()));
  }
  // Byte for byte what a clean capture holds behind its frames (the root size aside).
  Bytes written = ReadWholeFile(path);
  ASSERT_EQ(written.size(), expected.bytes.size());
  EXPECT_TRUE(std::equal(written.begin() + static_cast<std::ptrdiff_t>(cap.listEnd), written.end(),
                         expected.bytes.begin() + static_cast<std::ptrdiff_t>(cap.listEnd)));
}

TEST(FrameTableWrite, PositionsEndWithTheLastFrameAndReportTheLargestDistance) {
  TempDir dir;
  const std::string path = dir.Write("p.bin", Bytes{});
  FileHandle f = FileHandle::Open(path, true);
  TablePtr t = TableOf({{100, 50}, {150, 70}});
  ULONG maxSize = 0;
  // The distances are 150 - 100 = 50 and 220 - 150 = 70, so 70 is reported. The flag changes the
  // chunk ID that is written.
  ASSERT_EQ(t->WriteVersion0(f.Get(), QZV_FT_WRITE_ALTERNATIVE_ID, &maxSize), S_OK);
  EXPECT_EQ(maxSize, 70u);
  // Closed before the file is read back through another handle.
  f.Close();
  QzvFileBuilder expect;
  // The size field of 24 covers three positions of 8 bytes: two frames and the end of the last
  // one.
  expect.Id("QZRVFT64").U64(24).U64(100).U64(150).U64(220);
  EXPECT_EQ(ReadWholeFile(path), expect.Data());

  // A distance beyond 32 bits leaves the out-parameter alone.
  const std::string big = dir.Write("big.bin", Bytes{});
  FileHandle g = FileHandle::Open(big, true);
  TablePtr wide = TableOf({{100, 50}, {100 + (1ULL << 32), 70}});
  // The distance of 2^32 needs 33 bits. The preset value shows whether the parameter was touched,
  // and the write itself still succeeds.
  maxSize = 12345;
  EXPECT_EQ(wide->WriteVersion0(g.Get(), 0, &maxSize), S_OK);
  EXPECT_EQ(maxSize, 12345u);
}

TEST(FrameTableWrite, ReportsFramesOutOfOrderAndEachPositionWritten) {
  TempDir dir;
  const std::string path = dir.Write("o.bin", Bytes{});
  FileHandle f = FileHandle::Open(path, true);
  // Position 50 after 100 breaks the order. The positions are written all the same, and the fault
  // shows only in the log.
  TablePtr t = TableOf({{100, 10}, {50, 10}});
  LogCapture log;
  ULONG maxSize = 7;
  EXPECT_EQ(t->WriteVersion0(f.Get(), 0, &maxSize), S_OK) << "reported errors do not change the result";
  std::vector<std::basic_string<WCHAR>> bodies;
  for (const auto& text : log.Texts()) {
    // Lines with a source prefix are cut down to the method name and text; lines without one are
    // compared whole.
    const auto at = text.find(TEXT(") CQZVFrameTable::"));
    bodies.push_back(at == std::basic_string<WCHAR>::npos ? text : text.substr(at + 2));
  }
  const std::basic_string<WCHAR> behind = TEXT("CQZVFrameTable::WriteVersion0:  ERROR video frame 1 (at 50) is behind video frame 0 (at 100)\n");
  const std::vector<std::basic_string<WCHAR>> expected = {
      TEXT("CQZVFrameTable::Write - frame 0, file pos 100"),
      TEXT("CQZVFrameTable::Write - frame 1, file pos 50"),
      behind,
      behind,
      // 50 - 100 wraps: the largest distance no longer fits 32 bits.
      TEXT("CQZVFrameTable::Write:  ERROR max frame size overflow\n"),
      TEXT("CQZVFrameTable::Write:  ERROR max frame size overflow"),
  };
  EXPECT_EQ(bodies, expected) << log.Dump();
  EXPECT_EQ(maxSize, 7u);
}

TEST(FrameTableWrite, FailsWithoutVideoEntriesOrWriteAccess) {
  TempDir dir;
  // Forty zero bytes give the final comparison something to detect: a write at the start or an
  // extension would change them.
  const std::string path = dir.Write("r.bin", Bytes(40, 0));
  FileHandle ro = FileHandle::Open(path);
  TablePtr t = TableOf({{100, 50}});
  EXPECT_EQ(t->Write(ro.Get(), 0, nullptr), E_FAIL) << "read-only handle";
  EXPECT_EQ(t->Write(INVALID_HANDLE_VALUE, 0, nullptr), E_FAIL);
  FileHandle rw = FileHandle::Open(path, true);
  CQZVFrameTable empty{};
  EXPECT_EQ(empty.Write(rw.Get(), 0, nullptr), E_FAIL) << "no video entries";
  EXPECT_EQ(ReadWholeFile(path), Bytes(40, 0)) << "nothing written";
}

// One capture, the damage done to it before it is saved, and the arguments for Read. A delta of -1
// or +1 makes the header claim one entry fewer or more than the table has.
struct ReadCase {
  const char* name;
  CaptureSpec spec;
  std::function<void(Capture&)> damage;
  ULONG version;
  LONGLONG videoDelta, audioDelta;  // added to the true counts
  enum { Null, EntryList, Positions } expect;
};

TEST(FrameTableRead, AcceptsOnlyTablesMatchingTheHeader) {
  auto both = InterleavedCapture(4, true);
  auto videoOnly = InterleavedCapture(4, false);
  auto positionsOnly = both;
  positionsOnly.tables = TableForms::PositionsOnly;
  auto listOnly = both;
  listOnly.tables = TableForms::EntryListOnly;
  auto alternative = videoOnly;
  alternative.tables = TableForms::PositionsOnly;
  alternative.alternativePositionId = true;
  auto none = both;
  none.tables = TableForms::None;
  auto noop = [](Capture&) {};
  // Patches the size field of the first "VFTE" chunk.
  auto shortVfte = [](Capture& c) {
    // 11 as a little-endian 32-bit size, one byte short of a 12-byte entry. The offset skips the
    // list's 24-byte header (ID, size and type of 8 bytes each) and the 4-byte chunk ID.
    const Bytes eleven = {11, 0, 0, 0};
    c.Patch(c.entryListPos + 24 + 4, eleven);
  };
  auto foreignChild = [](Capture& c) {
    // Replace the list by one that carries an unknown 32-bit chunk before the entries.
    c.CutAt(c.entryListPos);
    QzvFileBuilder b;
    const std::size_t list = b.BeginList("QZLIST32", "QZJVTL32");
    b.Leaf32("JUNK", Bytes(5, 0xAB));
    b.Raw(EntryListData(c.video, c.audio));
    b.EndList(list);
    Bytes tail = b.Take();
    c.Append(tail);
    // The root size leaves out its own 24-byte header and has to follow the new length, or the new
    // list would not lie properly inside the root.
    c.SetRootSize(c.bytes.size() - 24);
  };
  // Ten bytes less cut into the last 24-byte audio entry. The case uses the list-only capture, so
  // the list is the last thing in the file.
  auto cutList = [](Capture& c) { c.CutAt(c.bytes.size() - 10); };
  auto backwards = [](Capture& c) {
    const Bytes zero(8, 0);
    // The data begins after 16 bytes of ID and size. With the third of five positions at 0, the
    // step down to 0 gives no entry and the other three steps give one each, so 3 entries stand
    // against the 4 asked for.
    c.Patch(c.positionsPos + 16 + 8 * 2, zero);  // third position becomes 0
  };
  auto farEnd = [](Capture& c) {
    // The end of the last frame moved 4 GiB on: a distance no entry size holds.
    const std::uint64_t end = c.video.back().ui64Pos + c.video.back().sztSize + (1ULL << 32);
    c.Patch(c.positionsPos + 16 + 8 * c.video.size(), AsBytes(&end, sizeof end));
  };
  auto oneFrame = InterleavedCapture(1, false);
  oneFrame.tables = TableForms::EntryListOnly;
  auto listSizeZero = [](Capture& c) {
    // The list's size field follows its 8-byte ID. One frame without audio needs only the first
    // child, so that table still reads; with more entries the second child is not reached and the
    // counts fall short.
    const Bytes zero(8, 0);
    c.Patch(c.entryListPos + 8, zero);
  };
  // Rejection does not depend on the kind of mismatch: too many entries are as bad as too few. The
  // version decides about the fallback, so the same positions that read with 0 and 1 give null
  // with 2. The alternative ID is not looked for, and a table stored only under it counts as
  // missing.
  ReadCase cases[] = {
      {"list of size 0 still yields its first child", oneFrame, listSizeZero, 6, 0, 0, ReadCase::EntryList},
      {"list of size 0 yields no second child", both, listSizeZero, 6, 0, 0, ReadCase::Null},
      {"entry list with audio", both, noop, 6, 0, 0, ReadCase::EntryList},
      {"entry list of video only", videoOnly, noop, 6, 0, 0, ReadCase::EntryList},
      {"list only", listOnly, noop, 6, 0, 0, ReadCase::EntryList},
      {"more video entries than the header says", both, noop, 6, -1, 0, ReadCase::Null},
      {"fewer video entries than the header says", both, noop, 6, +1, 0, ReadCase::Null},
      {"more audio entries than the header says", both, noop, 6, 0, -1, ReadCase::Null},
      {"fewer audio entries than the header says", both, noop, 6, 0, +1, ReadCase::Null},
      {"version 1 without entry list reads positions", positionsOnly, noop, 1, 0, 0, ReadCase::Positions},
      {"version 0 without entry list reads positions", positionsOnly, noop, 0, 0, 0, ReadCase::Positions},
      {"version 2 never reads positions", positionsOnly, noop, 2, 0, 0, ReadCase::Null},
      {"old version with a bad entry list falls back", both, shortVfte, 1, 0, 0, ReadCase::Positions},
      {"short VFTE chunk leaves an invalid entry", both, shortVfte, 6, 0, 0, ReadCase::Null},
      {"unknown chunk in the list is stepped over", both, foreignChild, 6, 0, 0, ReadCase::EntryList},
      {"entry list cut by the end of the file", listOnly, cutList, 6, 0, 0, ReadCase::Null},
      {"positions going backwards make too few entries", positionsOnly, backwards, 1, 0, 0, ReadCase::Null},
      {"positions more than 4 GiB apart give no entry size", positionsOnly, farEnd, 1, 0, 0, ReadCase::Null},
      {"only the alternative position ID", alternative, noop, 1, 0, 0, ReadCase::Null},
      {"no tables at all", none, noop, 1, 0, 0, ReadCase::Null},
  };
  TempDir dir;
  int n = 0;
  for (ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap = BuildCapture(c.spec);
    // Damage changes the bytes only; cap.video and cap.audio keep the true entries for the
    // comparison below.
    c.damage(cap);
    const std::string path = dir.Write("r" + std::to_string(n++) + ".qzv", cap.bytes);
    FileHandle f = FileHandle::Open(path);
    ASSERT_TRUE(f.Valid());
    // A delta of -1 becomes 2^64 - 1, and the unsigned sum wraps back: 4 + (2^64 - 1) is 3.
    const ULONGLONG nv = cap.video.size() + static_cast<ULONGLONG>(c.videoDelta);
    const ULONGLONG na = cap.audio.size() + static_cast<ULONGLONG>(c.audioDelta);
    TablePtr t(CQZVFrameTable::Read(f.Get(), c.version, nv, na));
    switch (c.expect) {
      case ReadCase::Null: EXPECT_FALSE(t); break;
      case ReadCase::EntryList:
        ASSERT_TRUE(t);
        EXPECT_EQ(VideoOf(t.get()), cap.video);
        EXPECT_EQ(AudioOf(t.get()), cap.audio);
        // The arrays are made to the header's counts, without the spare slots that appends leave.
        EXPECT_EQ(t->ft_nVideoCapacity, nv);
        EXPECT_EQ(t->ft_nAudioCapacity, na);
        break;
      case ReadCase::Positions:
        ASSERT_TRUE(t);
        // Positions hold no sizes, so the entries carry distances and may differ from the true
        // sizes. Audio is lost altogether, even though the header counted some.
        EXPECT_EQ(VideoOf(t.get()), AsReadFromPositions(cap.video));
        EXPECT_EQ(t->ft_nAudioFrames, 0u);
        break;
    }
  }
}

TEST(FrameTableRead, PositionsOfTwoFramesAtOnePlaceReadBackAsADroppedFrame) {
  TempDir dir;
  CaptureSpec spec = InterleavedCapture(3, false);
  spec.tables = TableForms::None;
  Capture cap = BuildCapture(spec);
  // The second frame is entered twice, with the same position and size. The positions p0, p1, p1,
  // p2, end give distances in which the first of the twins gets 0 and the second the full size.
  TablePtr written = TableOf({cap.video[0], cap.video[1], cap.video[1], cap.video[2]});
  const std::string path = dir.Write("d.qzv", cap.bytes);
  {
    FileHandle f = FileHandle::Open(path, true);
    FileSeek64(f.Get(), 0, FILE_END);
    ASSERT_EQ(written->WriteVersion0(f.Get(), 0, nullptr), S_OK);
    R64ChunkInfo* root = R64OpenRiff(f.Get(), R64TYPE_QZJVID64);
    ASSERT_TRUE(root);
    // Opening the root moved the file position; it goes back to the end so that closing the root
    // takes in the new table.
    FileSeek64(f.Get(), 0, FILE_END);
    EXPECT_TRUE(R64CloseList(f.Get(), root));  // the root now covers the table
    R64FreeInfo(&root);
  }
  FileHandle f = FileHandle::Open(path);
  TablePtr t(CQZVFrameTable::ReadVersion0(f.Get(), 4));
  ASSERT_TRUE(t);
  EXPECT_EQ(ULONG{t->ft_pvfte[1].sztSize}, 0u);
  EXPECT_EQ(ULONGLONG{t->ft_pvfte[2].ui64Pos}, ULONGLONG{cap.video[1].ui64Pos});
  // In the written table the second twin was the repeat. Read back, the first twin has size 0, so
  // the lookup for it now falls back to frame 0.
  EXPECT_EQ(ULONGLONG{t->VideoFrameTableEntry(1).ui64Pos}, ULONGLONG{cap.video[0].ui64Pos});
}

TEST(FrameTableRead, HeaderCountsNoFileCanHoldFailCleanly) {
  TempDir dir;
  const Capture cap = BuildCapture(InterleavedCapture(4, true));
  const std::string path = dir.Write("c.qzv", cap.bytes);
  FileHandle f = FileHandle::Open(path);
  // At 12 and 24 bytes an entry, 2^62 video entries wrap to 0 bytes, 2^40 take 12 TiB, and 2^28 of
  // each kind take 3 and 6 GiB. A small file cannot hold any of these, so the counts must be
  // refused and not trusted for an allocation.
  struct Case {
    const char* name;
    ULONGLONG nVideo, nAudio;
  } cases[] = {
      {"video count of a torn header (all ones)", ~0ULL, 4},
      {"audio count of a torn header (all ones)", 4, ~0ULL},
      {"video bytes would overflow", 1ULL << 62, 4},
      {"video array of terabytes", 1ULL << 40, 4},
      {"audio array of terabytes", 4, 1ULL << 40},
      {"both of gigabytes", 1ULL << 28, 1ULL << 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePtr t(CQZVFrameTable::Read(f.Get(), 6, c.nVideo, c.nAudio));
    EXPECT_FALSE(t);
    // Only a bad video count can be tried with the fallback: the position form takes no audio
    // count, so with the right video count of 4 it could still deliver a table.
    if (c.nVideo != 4) {
      TablePtr t1(CQZVFrameTable::Read(f.Get(), 1, c.nVideo, c.nAudio));
      EXPECT_FALSE(t1) << "with the fallback";
      TablePtr t0(CQZVFrameTable::ReadVersion0(f.Get(), c.nVideo));
      EXPECT_FALSE(t0);
    }
  }
  LogCapture log;
  // 2^62 is the 4611686018427387904 in the expected message.
  TablePtr none(CQZVFrameTable::Read(f.Get(), 6, 1ULL << 62, 4));
  EXPECT_TRUE(log.Contains(TEXT("CQZVFrameTable::Read:  ERROR frame counts of the header (4611686018427387904 video frames, 4 ")
                           TEXT("audio frames) exceed what a frame table can hold\n")))
      << log.Dump();
  // The same handle still reads the true counts.
  TablePtr ok(CQZVFrameTable::Read(f.Get(), 6, 4, 4));
  EXPECT_TRUE(ok);
}

// The literal walk over the chunk layer, one call at a time: the reference the block-wise
// readers must agree with on any bytes.
TablePtr ReferenceRead(HANDLE f, ULONG version, ULONGLONG nV, ULONGLONG nA) {
  TablePtr table;
  R64ChunkInfo* root = R64OpenRiff(f, R64TYPE_QZJVID64);
  R64ChunkInfo* list = root ? R64FindList32(f, root, R64TYPE_QZJVTL32) : nullptr;
  // The root is only needed to find the list and is released whether or not one was found.
  R64FreeInfo(&root);
  if (list) {
    table.reset(CQZVFrameTable::Create(nV, nA));
    R32ChunkInfo c{};
    ULONGLONG v = 0, a = 0;
    bool failed = false;
    while (R32NextChunk(f, &c, list)) {
      DWORD got = 0;
      if (std::memcmp(c.rc_achID, "VFTE", 4) == 0) {
        // Entries beyond the header's count are still counted but not stored. That keeps the write
        // inside the array and makes the final comparison of the counts fail.
        if (v < nV) {
          // A longer chunk is read only up to the entry size, and the skip below passes the rest.
          // A shorter one fills part of the entry, and the remaining bytes keep the invalid marker
          // set by Create.
          const DWORD n = std::min<DWORD>(c.rc_ui32Size, 12);
          if (!ReadFile(f, &table->ft_pvfte[v], n, &got, nullptr) || got != n) {
            failed = true;
            break;
          }
        }
        ++v;
      } else if (std::memcmp(c.rc_achID, "AFTE", 4) == 0) {
        if (a < nA) {
          const DWORD n = std::min<DWORD>(c.rc_ui32Size, 24);
          if (!ReadFile(f, &table->ft_pafte[a], n, &got, nullptr) || got != n) {
            failed = true;
            break;
          }
        }
        ++a;
      }
      // Runs for every chunk, read or not, so unknown IDs are stepped over here as well.
      R32SkipChunk(f, &c);
    }
    // The counts must match exactly and Check must not fail; warnings from Check do not reject the
    // table.
    if (failed || v != nV || a != nA || FAILED(table->Check())) table.reset();
    R64FreeInfo(&list);
  }
  // An accepted entry list always wins. Versions from 2 on return here even when the list was
  // missing or bad.
  if (table || version >= 2) return table;
  root = R64OpenRiff(f, R64TYPE_QZJVID64);
  R64LeafInfo* leaf = root ? R64FindFirstChunk(f, root, R64ID_QZJVFT64) : nullptr;
  R64FreeInfo(&root);
  if (!leaf) return nullptr;
  // No audio entries, because positions exist for video only.
  table.reset(CQZVFrameTable::Create(nV, 0));
  ULONGLONG previous = 0, current = 0, made = 0;
  DWORD got = 0;
  if (ReadFile(f, &previous, 8, &got, nullptr) && got == 8) {
    while (made < nV && ReadFile(f, &current, 8, &got, nullptr) && got == 8) {
      // A step backwards makes no entry but still becomes the next starting point. A repeated
      // position gives distance 0 and thus a dropped frame.
      if (current >= previous && current - previous != ~0ULL) {
        const ULONGLONG distance = current - previous;  // one no 32-bit size holds: invalid
        // A distance of 2^32 + 70 would be cut to 70 by the cast alone, so it is replaced by the
        // marker and Check then refuses the table.
        table->ft_pvfte[made++] = VFTE{previous, distance < ~0U ? static_cast<ULONG>(distance) : ~0U};
      }
      previous = current;
    }
  }
  R64FreeInfo(&leaf);
  if (made != nV || FAILED(table->Check())) table.reset();
  return table;
}

TEST(FrameTableRead, AgreesWithTheChunkWalkOnDamagedTables) {
  TempDir dir;
  const Capture clean = BuildCapture(InterleavedCapture(4, true));
  // A fixed seed makes each run damage the same places, so a failing iteration can be repeated.
  std::mt19937 rng(20261222);
  int accepted = 0, rejected = 0;
  for (int iter = 0; iter < 400; ++iter) {
    Capture cap = clean;
    // The positions lie in front of the entry list, so damage from here to the end of the file
    // reaches both tables.
    const std::size_t tablesStart = cap.positionsPos;
    const std::size_t span = cap.bytes.size() - tablesStart;
    const int damages = 1 + static_cast<int>(rng() % 3);
    // Collects a description of the damage for the failure message.
    std::string what;
    for (int d = 0; d < damages; ++d) {
      switch (rng() % 5) {
        case 0: {  // flip one byte of either table
          const std::size_t at = tablesStart + rng() % span;
          cap.bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          what += " flip@" + std::to_string(at);
          break;
        }
        case 1: {  // another size for the entry list
          // The intact chunks take 4 * 20 + 4 * 32 = 208 bytes, so sizes from 0 to 399 end the
          // list too early as well as too late.
          const std::uint64_t size = rng() % 400;
          for (int i = 0; i < 8; ++i) cap.bytes[cap.entryListPos + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
          what += " listsize=" + std::to_string(size);
          break;
        }
        case 2: {  // cut somewhere in the tables
          const std::size_t at = tablesStart + rng() % span;
          if (at < cap.bytes.size()) cap.bytes.resize(at);
          what += " cut@" + std::to_string(at);
          break;
        }
        case 3: {  // another size for one 32-bit chunk
          const std::size_t k = rng() % 8;
          // Four video chunks of 8 + 12 = 20 bytes come first, then four audio chunks of 8 + 24 =
          // 32 bytes; the final 4 skips the chunk ID. For k = 5 the offset is 80 + 32 + 4 = 116
          // from the first chunk.
          const std::size_t at = cap.entryListPos + 24 + (k < 4 ? k * 20 : 80 + (k - 4) * 32) + 4;
          if (at + 4 <= cap.bytes.size()) {
            // Up to 39, which covers sizes below and above both entry sizes, 12 and 24.
            const std::uint32_t size = rng() % 40;
            for (int i = 0; i < 4; ++i) cap.bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
            what += " chunksize@" + std::to_string(at) + "=" + std::to_string(size);
          }
          break;
        }
        default: {  // a huge list size
          // Within 64 of the largest 64-bit value, so adding the list's position to it wraps
          // around.
          const std::uint64_t size = ~0ULL - rng() % 64;
          what += " hugelistsize";
          for (int i = 0; i < 8; ++i) cap.bytes[cap.entryListPos + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
          break;
        }
      }
    }
    // Version 1 may fall back to the positions and version 6 may not, so both ways through the
    // reader are compared.
    const ULONG version = (rng() % 2) ? 1 : 6;
    // In about one iteration of five the header claims a video entry too many, and as often an
    // audio entry too few, so count mismatches also occur on tables that are otherwise readable.
    const ULONGLONG nV = 4 + (rng() % 5 == 0 ? 1 : 0);
    const ULONGLONG nA = 4 - (rng() % 5 == 0 ? 1 : 0);
    SCOPED_TRACE("iteration " + std::to_string(iter) + what + " version " + std::to_string(version));
    const std::string path = dir.Write("m.qzv", cap.bytes);
    FileHandle f = FileHandle::Open(path);
    // Both readers share one handle. Each begins by locating the root itself, so where the first
    // one stops does not matter to the second.
    TablePtr expect = ReferenceRead(f.Get(), version, nV, nA);
    TablePtr got(CQZVFrameTable::Read(f.Get(), version, nV, nA));
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(expect));
    if (got) {
      ++accepted;
      EXPECT_EQ(VideoOf(got.get()), VideoOf(expect.get()));
      EXPECT_EQ(AudioOf(got.get()), AudioOf(expect.get()));
    } else {
      ++rejected;
    }
  }
  // The damage must leave both outcomes well represented, or the comparison proves little.
  EXPECT_GT(accepted, 40);
  EXPECT_GT(rejected, 40);
}

TEST(FrameTableRead, AgreesWithTheChunkWalkAcrossReadWindows) {
  // An entry list larger than the reader's window (1 MiB), damaged around the window's edge.
  TempDir dir;
  // 25000 pairs of 20 + 32 bytes make 1300000 bytes of chunks, more than the window of 1048576.
  const Capture clean = BuildCapture(InterleavedCapture(25000, true, 8, 1));
  const std::size_t first = clean.entryListPos + 24;
  // Guards the premise of the test: with a smaller list no window edge would be crossed and the
  // comparison would show nothing new.
  ASSERT_GT(clean.bytes.size() - first, std::size_t{1} << 20);
  std::mt19937 rng(7);
  for (int iter = 0; iter < 12; ++iter) {
    Capture cap = clean;
    std::string what;
    // From 64 bytes before the edge to 63 after it. The video chunks take only the first 500000
    // bytes, so this spot lies among the audio chunks, and the 128 bytes span several of them.
    const std::size_t at = first + (std::size_t{1} << 20) - 64 + rng() % 128;
    if (iter % 3 == 0) {
      cap.bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      what = "flip@" + std::to_string(at);
    } else if (iter % 3 == 1) {
      cap.bytes.resize(at);
      what = "cut@" + std::to_string(at);
    } else {
      what = "intact";
    }
    // Damage repeats every 3 iterations and the version every 2, so the 12 iterations run each
    // combination twice.
    const ULONG version = iter % 2 ? 1 : 6;
    SCOPED_TRACE(what + " version " + std::to_string(version));
    const std::string path = dir.Write("w.qzv", cap.bytes);
    FileHandle f = FileHandle::Open(path);
    TablePtr expect = ReferenceRead(f.Get(), version, 25000, 25000);
    TablePtr got(CQZVFrameTable::Read(f.Get(), version, 25000, 25000));
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(expect));
    if (got) {
      EXPECT_EQ(VideoOf(got.get()), VideoOf(expect.get()));
      EXPECT_EQ(AudioOf(got.get()), AudioOf(expect.get()));
    }
  }
}

}  // namespace
