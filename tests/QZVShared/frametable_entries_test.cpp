// The in-memory frame table: creation, appends with growth, removal and the lookups the reader
// relies on (dropped frames, audio sample mapping).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QZVShared/FrameTableAppend.h"
#include "support/LogCapture.h"

namespace {

// Builds frame tables in memory and checks the counts, capacities and slot contents left by
// creating, appending and removing, then what the lookups return for ordinary, dropped and invalid
// entries. Tables from Create or CreateEmpty are held by TablePtr, which gives them back through
// DestroyAndFree; a value-initialised CQZVFrameTable on the stack serves as the table without
// arrays. TableOf feeds the removal and lookup tests and can also plant entries the append methods
// refuse. Count and capacity are separate: unused slots up to the capacity hold the invalid
// marker, and removal lowers the count but not the capacity.
struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using TablePtr = std::unique_ptr<CQZVFrameTable, TableDeleter>;

// Appends entry by entry, so the result has the capacity of a grown table (1000 for up to 1000
// entries) and not one fitted to the input.
TablePtr TableOf(const std::vector<VFTE>& video, const std::vector<AFTE>& audio = {}) {
  TablePtr t(CQZVFrameTable::CreateEmpty());
  for (const VFTE& e : video) {
    // Invalid entries cannot be appended; store them through a grown slot instead.
    if (!t->AppendVideoFrame(e.ui64Pos, e.sztSize)) {
      // Zeros are accepted by the append, which grows the array if needed and raises the count;
      // the new last slot is then overwritten with the refused entry.
      EXPECT_TRUE(t->AppendVideoFrame(0, 0));
      t->ft_pvfte[t->ft_nVideoFrames - 1] = e;
    }
  }
  for (const AFTE& e : audio) {
    // One marker among the four fields is enough for a refusal, as with {30, 16, 3000, kInv32} in
    // the sample tests.
    if (!t->AppendAudioFrame(e.ui64Pos, e.sztSize, e.ui64StartSample, e.ulLengthSamples)) {
      EXPECT_TRUE(t->AppendAudioFrame(0, 0, 0, 0));
      t->ft_pafte[t->ft_nAudioFrames - 1] = e;
    }
  }
  return t;
}

constexpr ULONGLONG kInv64 = QZV_INVALID64;
constexpr ULONG kInv32 = QZV_INVALID32;

// Create counts its entries as used although they are all still invalid: count equals capacity,
// and the caller fills the slots in place.
TEST(FrameTableCreate, HoldsExactlyTheInvalidEntriesAskedFor) {
  TablePtr t(CQZVFrameTable::Create(3, 2));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ft_nVideoFrames, 3u);
  EXPECT_EQ(t->ft_nVideoCapacity, 3u);
  EXPECT_EQ(t->ft_nAudioFrames, 2u);
  EXPECT_EQ(t->ft_nAudioCapacity, 2u);
  for (int i = 0; i < 3; ++i) {
    // The braces copy the field into a temporary, so the macro, which takes its arguments by
    // reference, does not bind to the table's field. They also reject a narrowing conversion.
    EXPECT_EQ(ULONGLONG{t->ft_pvfte[i].ui64Pos}, kInv64);
    EXPECT_EQ(ULONG{t->ft_pvfte[i].sztSize}, kInv32);
  }
  EXPECT_EQ(ULONGLONG{t->ft_pafte[1].ui64StartSample}, kInv64);
  EXPECT_EQ(ULONG{t->ft_pafte[1].ulLengthSamples}, kInv32);
  // No audio is a valid request, whereas a video count of 0 is refused in the next test.
  TablePtr noAudio(CQZVFrameTable::Create(1, 0));
  ASSERT_TRUE(noAudio);
  EXPECT_EQ(noAudio->ft_nAudioFrames, 0u);
}

TEST(FrameTableCreate, RefusesCountsThatCannotBeAllocated) {
  // With 12 bytes to a video entry, 2^62 entries take 3 * 2^64 bytes, which wraps to 0 in 64 bits;
  // 2^61 audio entries of 24 bytes wrap to 0 as well. An unchecked product would ask for an empty
  // array and succeed. The counts 2^58 and 2^57 give 3 * 2^60 bytes, which fits 64 bits but no
  // memory.
  struct Case {
    const char* name;
    ULONGLONG nVideo, nAudio;
  } cases[] = {
      {"no video frames", 0, 10},
      {"video bytes overflow 64 bits", 1ULL << 62, 0},
      {"audio bytes overflow 64 bits", 1, 1ULL << 61},
      {"video array larger than any memory", 1ULL << 58, 0},
      {"audio array larger than any memory", 1, 1ULL << 57},
      {"all-ones count from a torn header", ~0ULL, ~0ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a message from an earlier one cannot satisfy the
    // check.
    qzvtest::LogCapture log;
    TablePtr t(CQZVFrameTable::Create(c.nVideo, c.nAudio));
    EXPECT_FALSE(t);
    // For a video count of 0 only the null result is required, not the allocation message.
    if (c.nVideo != 0) {
      EXPECT_TRUE(log.Contains(TEXT("CQZVFrameTable::Create:  ERROR unable to allocate frame table for "))) << log.Dump();
    }
  }
  qzvtest::LogCapture log;
  // 2^58 is the 288230376151711744 in the text, so the full 64-bit count must be printed.
  TablePtr huge(CQZVFrameTable::Create(1ULL << 58, 2));
  EXPECT_TRUE(log.Contains(TEXT("CQZVFrameTable::Create:  ERROR unable to allocate frame table for 288230376151711744 video ")
                           TEXT("frames and 2 audio frames\n")))
      << log.Dump();
}

TEST(FrameTableAppend, GrowsByThousandAndKeepsEarlierEntries) {
  TablePtr t(CQZVFrameTable::CreateEmpty());
  // Fills the first block of 1000 exactly; the next append is the one that has to grow. Position
  // and size both derive from i, so a misplaced entry shows after the move.
  for (ULONGLONG i = 0; i < 1000; ++i) ASSERT_TRUE(t->AppendVideoFrame(i * 10, static_cast<ULONG>(i)));
  EXPECT_EQ(t->ft_nVideoCapacity, 1000u);
  // Capturing starts only now, which leaves the single line of append number 1001 to compare. The
  // entry number in it is the index, 1000.
  qzvtest::LogCapture log;
  ASSERT_TRUE(t->AppendVideoFrame(10000, 7));
  EXPECT_EQ(log.Texts(), std::vector<std::basic_string<WCHAR>>{TEXT("Append video frame table entry number 1000 ( pos = 10000, size =    7 )")});
  EXPECT_EQ(t->ft_nVideoCapacity, 2000u);
  EXPECT_EQ(t->ft_nVideoFrames, 1001u);
  for (ULONGLONG i = 0; i < 1000; ++i) {
    ASSERT_EQ(ULONGLONG{t->ft_pvfte[i].ui64Pos}, i * 10);
    ASSERT_EQ(ULONG{t->ft_pvfte[i].sztSize}, i);
  }
  EXPECT_EQ(ULONGLONG{t->ft_pvfte[1000].ui64Pos}, 10000u);
  // Slots beyond the used count stay invalid.
  EXPECT_EQ(ULONGLONG{t->ft_pvfte[1001].ui64Pos}, kInv64);

  // Audio grows in the same steps: entry 1001 takes the capacity to 2000. Entry 999, the last one
  // before the growth, must still start at 999 * 5 = 4995.
  for (ULONGLONG i = 0; i < 1001; ++i) ASSERT_TRUE(t->AppendAudioFrame(i, 16, i * 5, 5));
  EXPECT_EQ(t->ft_nAudioCapacity, 2000u);
  EXPECT_EQ(ULONGLONG{t->ft_pafte[999].ui64StartSample}, 999u * 5);
}

// The rebuild's appender reserves by doubling underneath, but the table it leaves (counts,
// capacities, every slot up to the capacity) is the one single appends make, also on a table
// whose arrays hold exactly its capacities of another size than a growth step.
TEST(FrameTableAppender, LeavesTheTableSingleAppendsMake) {
  // The start counts describe the table before the appends. A startVideo of 0 means CreateEmpty,
  // because Create refuses a table without video entries.
  struct Case {
    ULONGLONG startVideo, startAudio, video, audio;
  };
  for (const Case c : {Case{0, 0, 1, 0}, Case{0, 0, 1000, 999}, Case{0, 0, 1001, 1000}, Case{0, 0, 17001, 4001},
                       Case{1500, 3, 2600, 1}, Case{2000, 0, 9000, 2500}}) {
    SCOPED_TRACE(testing::Message() << c.startVideo << "+" << c.video << " / " << c.startAudio << "+" << c.audio);
    // Called twice to give both appending methods the same starting table. After Create the start
    // entries are used and invalid and the arrays are full, so the first video append must grow at
    // once.
    auto made = [&] {
      return c.startVideo ? TablePtr(CQZVFrameTable::Create(c.startVideo, c.startAudio)) : TablePtr(CQZVFrameTable::CreateEmpty());
    };
    TablePtr single = made(), bulk = made();
    // The appender works on the table by reference and is declared after it, so it is destroyed
    // first.
    QzvShared::CFrameTableAppender appender(*bulk);
    // Runs to the larger of the two counts, so video and audio appends alternate until the shorter
    // series ends.
    for (ULONGLONG i = 0; i < std::max(c.video, c.audio); ++i) {
      if (i < c.video) {
        ASSERT_TRUE(single->AppendVideoFrame(i * 100 + 24, static_cast<ULONG>(i % 977)));
        ASSERT_TRUE(appender.AppendVideo(i * 100 + 24, static_cast<ULONG>(i % 977)));
      }
      if (i < c.audio) {
        ASSERT_TRUE(single->AppendAudioFrame(i * 100 + 60, 40, i * 6, 6));
        ASSERT_TRUE(appender.AppendAudio(i * 100 + 60, 40, i * 6, 6));
      }
      if (i == c.video / 2 && i > 0) {  // the rebuild drops an overwritten frame on its way
        // The count of bulk is read and lowered while its appender is still open. The appender
        // therefore has to keep the table's own count current and go on from the lowered value, or
        // the later entries would land in other slots than in single.
        ASSERT_TRUE(single->RemoveVideoFrames(single->ft_nVideoFrames - 1, 1));
        ASSERT_TRUE(bulk->RemoveVideoFrames(bulk->ft_nVideoFrames - 1, 1));
      }
    }
    // Refused entries must leave no trace; the comparison with single, which never saw them, would
    // show one.
    ASSERT_FALSE(appender.AppendVideo(kInv64, 1));
    ASSERT_FALSE(appender.AppendAudio(1, 1, 1, kInv32));
    // Has to come before the comparison, since the appender may hold more room until then than
    // single appends would have made.
    appender.Finish();
    ASSERT_EQ(bulk->ft_nVideoFrames, single->ft_nVideoFrames);
    ASSERT_EQ(bulk->ft_nVideoCapacity, single->ft_nVideoCapacity);
    ASSERT_EQ(bulk->ft_nAudioFrames, single->ft_nAudioFrames);
    ASSERT_EQ(bulk->ft_nAudioCapacity, single->ft_nAudioCapacity);
    // Compares up to the capacity and not just the count, so the unused slots must hold the same
    // bytes too.
    EXPECT_EQ(0, std::memcmp(bulk->ft_pvfte, single->ft_pvfte, single->ft_nVideoCapacity * sizeof(VFTE)));
    // Without audio there may be no array, and memcmp must not be given a null pointer even for 0
    // bytes.
    if (single->ft_nAudioCapacity) {
      EXPECT_EQ(0, std::memcmp(bulk->ft_pafte, single->ft_pafte, single->ft_nAudioCapacity * sizeof(AFTE)));
    }
    // Single appends go on growing the table the appender left.
    for (ULONGLONG i = 0; i < 1000; ++i) ASSERT_TRUE(bulk->AppendVideoFrame(1ULL << 40, 1));
    // A thousand appends cross exactly one growth step. In the case of 17001 video appends, one
    // was removed, so 17000 entries fill a capacity of 17000 and the next thousand take it to
    // 18000.
    EXPECT_EQ(bulk->ft_nVideoCapacity, single->ft_nVideoCapacity + 1000);
  }
}

// The text is the one a plain append writes in the growth test, here with index 0. The audio
// append writes nothing, so one line is all that may appear.
TEST(FrameTableAppender, WritesTheSingleAppendsLineWhileLevelThreeIsLogged) {
  TablePtr t(CQZVFrameTable::CreateEmpty());
  qzvtest::LogCapture log;
  QzvShared::CFrameTableAppender appender(*t);
  ASSERT_TRUE(appender.AppendVideo(10000, 7));
  ASSERT_TRUE(appender.AppendAudio(10100, 40, 0, 6));
  appender.Finish();
  EXPECT_EQ(log.Texts(), std::vector<std::basic_string<WCHAR>>{TEXT("Append video frame table entry number 0 ( pos = 10000, size =    7 )")});
}

TEST(FrameTableAppend, RefusesTheInvalidMarkerInAnyField) {
  TablePtr t(CQZVFrameTable::CreateEmpty());
  EXPECT_FALSE(t->AppendVideoFrame(kInv64, 1));
  EXPECT_FALSE(t->AppendVideoFrame(1, kInv32));
  EXPECT_FALSE(t->AppendAudioFrame(kInv64, 1, 1, 1));
  EXPECT_FALSE(t->AppendAudioFrame(1, kInv32, 1, 1));
  EXPECT_FALSE(t->AppendAudioFrame(1, 1, kInv64, 1));
  EXPECT_FALSE(t->AppendAudioFrame(1, 1, 1, kInv32));
  EXPECT_EQ(t->ft_nVideoFrames, 0u);
  EXPECT_EQ(t->ft_nAudioFrames, 0u);
  // A null array shows that the fields are checked before any memory is allocated.
  EXPECT_EQ(t->ft_pvfte, nullptr);
}

TEST(FrameTableRemove, CutsTheRunAtTheEndAndMovesTheRestDown) {
  TablePtr t = TableOf({{100, 1}, {200, 2}, {300, 3}, {400, 4}});
  // First index 3 with 4 entries in use leaves 1 to remove, so the count of 5 is cut to 1 and the
  // call still succeeds.
  EXPECT_TRUE(t->RemoveVideoFrames(3, 5));  // only the last one is there to remove
  ASSERT_EQ(t->ft_nVideoFrames, 3u);
  EXPECT_EQ(ULONGLONG{t->ft_pvfte[2].ui64Pos}, 300u);
  // Drops 100 and 200; the entry at 300 moves from index 2 to index 0.
  EXPECT_TRUE(t->RemoveVideoFrames(0, 2));
  ASSERT_EQ(t->ft_nVideoFrames, 1u);
  EXPECT_EQ(ULONGLONG{t->ft_pvfte[0].ui64Pos}, 300u);
  EXPECT_EQ(t->ft_nVideoCapacity, 1000u);
  EXPECT_FALSE(t->RemoveVideoFrames(1, 1)) << "first index at the used count";
  EXPECT_FALSE(t->RemoveAudioFrames(0, 1)) << "no audio entries";

  TablePtr a = TableOf({{1, 1}}, {{10, 16, 0, 1}, {20, 16, 1, 1}, {30, 16, 2, 1}});
  // 1 + ~0ULL wraps to 0, so a test of first + count against the used count would be fooled. The
  // count has to be limited to the 3 - 1 = 2 entries that remain.
  EXPECT_TRUE(a->RemoveAudioFrames(1, ~0ULL));  // a count that would overflow first + count
  ASSERT_EQ(a->ft_nAudioFrames, 1u);
  EXPECT_EQ(ULONGLONG{a->ft_pafte[0].ui64Pos}, 10u);
}

// The lookup walks back from the index to the first usable entry. In the first case entry 2 has
// size 0 and entry 1 repeats position and size of entry 0, so entry 0 is returned. Frame 0 has
// nothing before it, and if it is not usable either, the invalid entry comes back.
TEST(FrameTableLookup, VideoEntryResolvesDroppedAndInvalidFramesToAnEarlierOne) {
  struct Case {
    const char* name;
    std::vector<VFTE> entries;
    LONGLONG index;
    ULONGLONG expectPos;
    ULONG expectSize;
  } cases[] = {
      {"size 0 and a repeat fall back to the first", {{100, 500}, {100, 500}, {600, 0}}, 2, 100, 500},
      {"usable entry is itself", {{100, 500}, {600, 70}}, 1, 600, 70},
      {"same position, other size is usable", {{100, 500}, {100, 300}}, 1, 100, 300},
      {"invalid entry is passed over", {{100, 500}, {kInv64, kInv32}}, 1, 100, 500},
      {"invalid size only", {{100, 500}, {700, kInv32}}, 1, 100, 500},
      {"index at the count", {{100, 500}}, 1, kInv64, kInv32},
      {"negative index", {{100, 500}}, -1, kInv64, kInv32},
      {"nothing usable down to frame 0", {{100, 0}, {100, 0}}, 1, kInv64, kInv32},
      {"first entry of size 0", {{100, 0}}, 0, kInv64, kInv32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePtr t = TableOf(c.entries);
    // The result is a reference and may point into the table, so t has to stay alive while e is
    // read.
    const VFTE& e = t->VideoFrameTableEntry(c.index);
    EXPECT_EQ(ULONGLONG{e.ui64Pos}, c.expectPos);
    EXPECT_EQ(ULONG{e.sztSize}, c.expectSize);
  }
  CQZVFrameTable empty{};
  // Compares addresses: a table without entries yields the shared invalid entry itself, not a
  // copy.
  EXPECT_EQ(&empty.VideoFrameTableEntry(0), &CQZVFrameTable::InvalidEntry());
}

TEST(FrameTableLookup, ReportsEachInvalidEntryPassedOnTheWayBack) {
  // From index 3 the walk passes one entry of size 0, which is no fault and gives no message, then
  // the two invalid ones at 2 and 1. Hence the messages name index 2 first.
  TablePtr t = TableOf({{100, 500}, {kInv64, kInv32}, {300, kInv32}, {400, 0}});
  qzvtest::LogCapture log;
  EXPECT_EQ(ULONGLONG{t->VideoFrameTableEntry(3).ui64Pos}, 100u);
  std::vector<std::basic_string<WCHAR>> bodies;
  // Cuts off everything up to the first ") ", that is the source name and the line number, so the
  // expected text does not depend on where the message is written.
  for (const auto& text : log.Texts()) bodies.push_back(text.substr(text.find(TEXT(") ")) + 2));
  const std::vector<std::basic_string<WCHAR>> expected = {
      TEXT("CQZVFrameTable::VideoFrameTableEntry:  WARNING ft_pvfte[2] invalid\n"),
      TEXT("CQZVFrameTable::VideoFrameTableEntry:  WARNING ft_pvfte[1] invalid\n")};
  EXPECT_EQ(bodies, expected) << log.Dump();
  EXPECT_EQ(log.Texts().front().rfind(TEXT("QZVShared/vid_jpeg("), 0), 0u);
  log.Clear();
  EXPECT_EQ(ULONGLONG{t->VideoFrameTableEntry(0).ui64Pos}, 100u);
  EXPECT_TRUE(log.Texts().empty()) << "a usable entry is returned silently";
}

TEST(FrameTableLookup, MaxFrameSizesCompareUnsigned) {
  // 0x80000000 is negative as a signed 32-bit number and would lose against 7.
  TablePtr t = TableOf({{100, 5}, {200, 0x80000000u}, {300, 7}}, {{1, 40, 0, 1}, {2, 30, 1, 1}});
  EXPECT_EQ(t->MaxVideoFrameSize(), 0x80000000u);
  EXPECT_EQ(t->MaxAudioFrameSize(), 40u);
  // Invalid entries are not filtered out: their size marker beats every real size, so a caller has
  // to expect it as the result.
  TablePtr inv = TableOf({{100, 5}, {kInv64, kInv32}});
  EXPECT_EQ(inv->MaxVideoFrameSize(), kInv32);
  CQZVFrameTable empty{};
  EXPECT_EQ(empty.MaxVideoFrameSize(), 0u);
  EXPECT_EQ(empty.MaxAudioFrameSize(), 0u);
}

TEST(FrameTableLookup, AudioSamplesAreRelativeToTheFirstFrame) {
  // Starts are absolute in the table, but results count from the first frame's start of 1000.
  // Frame 1 starts at 2000 - 1000 = 1000 and ends at 2000, one past its last sample.
  TablePtr t = TableOf({{1, 1}}, {{10, 16, 1000, 1000}, {20, 16, 2000, 1000}, {30, 16, 3000, kInv32}});
  EXPECT_EQ(t->AudioFrameStartSample(0), 0);
  EXPECT_EQ(t->AudioFrameStartSample(1), 1000);
  EXPECT_EQ(t->AudioFrameEndSample(1), 2000);
  // An invalid length makes the end -1, and the first start is still taken off, which gives -1001.
  // An index past the count gives a plain -1, so callers cannot test for -1 alone.
  EXPECT_EQ(t->AudioFrameEndSample(2), -1 - 1000) << "invalid length";
  EXPECT_EQ(t->AudioFrameStartSample(3), -1);
  EXPECT_EQ(t->AudioFrameEndSample(3), -1);
  CQZVFrameTable empty{};
  EXPECT_EQ(empty.AudioFrameStartSample(0), -1);
  EXPECT_EQ(empty.AudioFrameEndSample(0), -1);
}

TEST(FrameTableLookup, FindAudioFrameMapsSamplesOntoFrames) {
  // Starting at 1000 checks that the sample is relative: sample 1999 is 2999 in the table, the
  // last one of frame 1.
  TablePtr even = TableOf({{1, 1}}, {{10, 16, 1000, 1000}, {20, 16, 2000, 1000}, {30, 16, 3000, 1000}});
  // Uneven lengths defeat a guess from the average. Four frames over 5030 samples average about
  // 1257, so sample 15 would point to frame 0 though frame 1 holds it, and in bigFirst sample 4000
  // would point to frame 3 though frame 0 holds it.
  TablePtr smallFirst = TableOf({{1, 1}}, {{10, 16, 0, 10}, {20, 16, 10, 10}, {30, 16, 20, 5000}, {40, 16, 5020, 10}});
  TablePtr bigFirst = TableOf({{1, 1}}, {{10, 16, 0, 5000}, {20, 16, 5000, 10}, {30, 16, 5010, 10}, {40, 16, 5020, 10}});
  // Nothing covers samples 100 to 199; a sample there belongs to the frame that follows.
  TablePtr gap = TableOf({{1, 1}}, {{10, 16, 0, 100}, {20, 16, 200, 100}});
  struct Case {
    const char* name;
    // Plain pointers into the tables above, which stay owned by their TablePtr until the test
    // ends.
    const CQZVFrameTable* table;
    ULONGLONG sample;
    LONGLONG expect;
  } cases[] = {
      {"first sample", even.get(), 0, 0},
      {"last sample of frame 1", even.get(), 1999, 1},
      {"first sample of frame 2", even.get(), 2000, 2},
      {"end of the material", even.get(), 3000, -1},
      {"far beyond", even.get(), ~0ULL, -1},
      {"estimate too low walks up", smallFirst.get(), 15, 1},
      {"estimate too high walks down to frame 0", bigFirst.get(), 4000, 0},
      {"estimate too high walks down one", bigFirst.get(), 5015, 2},
      {"last sample of the last frame", bigFirst.get(), 5029, 3},
      {"sample in a gap maps to the next frame", gap.get(), 150, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.table->FindAudioFrame(c.sample), c.expect);
  }
  CQZVFrameTable empty{};
  EXPECT_EQ(empty.FindAudioFrame(0), -1);
}

}  // namespace
