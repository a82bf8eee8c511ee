// The format core against the tests' own file builder: every chunk the builder writes is found
// by the core's walk rules where the core says it stands, at the size it gives it, and the table
// forms' sizes are the ones the builder lays down.
#include "format/Container.h"
#include "format/Writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/QzvFileBuilder.h"

namespace {

using namespace qzvformat;
using qzvtest::FrameSpec;

// Builds the value from the highest byte down, since the file stores numbers with the low byte
// first: bytes 02 01 00 00 00 00 00 00 give 0x0102. Reading byte by byte works at unaligned
// positions and on a host of either byte order.
std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t U32(const std::uint8_t* p) {
  // The casts come before the shifts: an unsigned char would be promoted to int, and a byte of
  // 0x80 or more shifted by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

TEST(FormatCore, EveryRowIsFoundByItsIdAndOnlyByIt) {
  for (std::size_t i = 0; i < std::size(kChunks); ++i) {
    const ChunkRule& r = kChunks[i];
    SCOPED_TRACE(std::string(r.what));
    // The index must equal the enumeration value even for the None row, which is checked for its
    // place only and then skipped.
    EXPECT_EQ(static_cast<std::size_t>(r.chunk), i) << "rows stand in the order of the enumeration";
    if (r.chunk == Chunk::None) continue;
    const bool entry = r.holder == Holder::EntryList;
    // This must stop the test on failure, because the lookups below get a bare pointer and rely on
    // the ID having the full length for its kind.
    ASSERT_EQ(r.id.size(), entry ? kEntryIdSize : kIdSize);
    EXPECT_EQ(entry ? IdentifyEntry(r.id.data()) : Identify(r.id.data()), r.chunk);
    EXPECT_EQ(IsListId(r.id.data()), r.role == Role::List || !r.listType.empty()) << "list IDs carry a type";
    EXPECT_LE(r.least, r.size) << "a reader never needs more than a writer writes";
    std::string off(r.id);
    // Changing the last byte also catches a lookup that compares only the front of the ID.
    off.back() ^= 0x20;  // one letter's case off: another ID
    EXPECT_EQ(entry ? IdentifyEntry(off.data()) : Identify(off.data()), Chunk::None);
  }
}

// The second argument of IsTableChunk is the list type, or null for a chunk that has none. A
// 32-bit list needs the right type to count as a table, while the position table is known by its
// ID alone.
TEST(FormatCore, TableFormsAreReadByVersionNewestFirst) {
  EXPECT_TRUE(Readable(TableForm::EntryList, 0));
  EXPECT_TRUE(Readable(TableForm::EntryList, 6));
  EXPECT_TRUE(Readable(TableForm::PositionTable, 1)) << "a version below 2 falls back to the position table";
  EXPECT_FALSE(Readable(TableForm::PositionTable, 2)) << "from version 2 on the entry list alone counts";
  EXPECT_TRUE(IsTableChunk(id::kPositionTable, nullptr));
  EXPECT_TRUE(IsTableChunk(id::kList32, id::kEntryListType));
  EXPECT_FALSE(IsTableChunk(id::kList32, id::kFramesType)) << "a 32-bit list of another type";
  EXPECT_FALSE(IsTableChunk(id::kList32, nullptr));
  EXPECT_FALSE(IsTableChunk(id::kPositionTableAlt, nullptr)) << "the alternative ID is written, never read";
  EXPECT_FALSE(IsTableChunk(id::kVideoFrame, nullptr));
}

// Flips one bit at the first and the last byte of both the root ID and the form type, so a
// comparison that stops short of either end fails here. The size field between them, bytes 8 to
// 15, is left alone.
TEST(FormatCore, AFileBeginsWithTheRootOfItsForm) {
  qzvtest::CaptureSpec spec;
  spec.frames = {FrameSpec::Video(10)};
  const qzvtest::Capture cap = qzvtest::BuildCapture(spec);
  EXPECT_TRUE(BeginsQzvFile(cap.bytes.data()));
  struct Bad {
    std::size_t at;
    const char* why;
  } bad[] = {{0, "root ID"}, {7, "last byte of the root ID"}, {16, "form type"}, {23, "last byte of the form type"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    // A fresh copy for each case keeps the damage to one byte. It holds the root header only, so
    // the check has to decide from those bytes.
    qzvtest::Bytes head(cap.bytes.begin(), cap.bytes.begin() + kListHeader);
    head[b.at] ^= 0x01;
    EXPECT_FALSE(BeginsQzvFile(head.data()));
  }
}

// Walks the root and the lists of a built capture by the core's rules; checks where each chunk
// stands, its size and the table forms' sizes.
void WalkCapture(const qzvtest::Capture& cap, std::uint64_t nVideo, std::uint64_t nAudio, int& tables) {
  // The ASSERT macros need a function returning void and leave only this function, so the table
  // count goes out through a reference and the caller carries on after a failure.
  const std::uint8_t* b = cap.bytes.data();
  const std::uint64_t fileSize = cap.bytes.size();
  ASSERT_EQ(Identify(b), Chunk::Root);
  ASSERT_TRUE(IdIs(b + kIdSize + 8, Rule(Chunk::Root).listType));
  ASSERT_EQ(HeaderSize(b), kListHeader);
  // A stored size counts what follows the header, so the header length is added to reach the end.
  // Each step of the walks below uses the same sum.
  ASSERT_EQ(kListHeader + U64(b + 8), fileSize) << "the root runs to the end of the file";
  for (std::uint64_t pos = kListHeader; pos < fileSize;) {
    // The header has to lie inside the file before its ID and size are read.
    ASSERT_LE(pos + kChunkHeader, fileSize);
    const Chunk c = Identify(b + pos);
    const ChunkRule& r = Rule(c);
    SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(pos));
    ASSERT_NE(c, Chunk::None);
    EXPECT_EQ(r.holder, Holder::Root);
    const std::uint64_t size = U64(b + pos + 8);
    // Chunks of variable length have kAnySize in their rule; for the others the stored size must
    // match the rule exactly.
    if (r.size != kAnySize) {
      EXPECT_EQ(size, r.size);
    }
    if (c == Chunk::List64) {
      EXPECT_TRUE(IdIs(b + pos + 16, r.listType));
      // The frames start after the list's own header, type included, and the loop ends where the
      // list's size says.
      for (std::uint64_t f = pos + kListHeader; f < pos + kListHeader + size;) {
        const ChunkRule& fr = Rule(Identify(b + f));
        EXPECT_EQ(fr.role, Role::Frame) << "at " << f;
        EXPECT_EQ(fr.holder, Holder::FramesList);
        f += HeaderSize(b + f) + U64(b + f + 8);
      }
    }
    // The type at offset 16 is passed only for a list. In a plain chunk those bytes are already
    // payload and must not be taken for a type.
    if (IsTableChunk(b + pos, IsListId(b + pos) ? b + pos + 16 : nullptr)) {
      ++tables;
      const TableForm form = c == Chunk::List32 ? TableForm::EntryList : TableForm::PositionTable;
      // The expected size comes from the frame counts alone, so a missing or surplus entry shows
      // up here before the entries are walked.
      EXPECT_EQ(size, Form(form).payloadSize(nVideo, nAudio));
      if (form == TableForm::EntryList) {
        std::uint64_t video = 0, audio = 0;
        for (std::uint64_t e = pos + kListHeader; e < pos + kListHeader + size;) {
          const Chunk ec = IdentifyEntry(b + e);
          EXPECT_EQ(Rule(ec).holder, Holder::EntryList);
          EXPECT_EQ(U32(b + e + 4), Rule(ec).size);
          // An audio entry may come only once all video entries have been counted, and any other
          // entry only while no audio has been. With 3 video and 2 audio frames, V V V A A passes,
          // while V A V fails at the A because video is still 1.
          EXPECT_TRUE(ec == Chunk::AudioEntry ? video == nVideo : audio == 0) << "video entries first";
          (ec == Chunk::VideoEntry ? video : audio) += 1;
          // Entries have a shorter header than chunks, with a 32-bit size at offset 4.
          e += kEntryHeader + U32(b + e + 4);
        }
        EXPECT_EQ(video, nVideo);
        EXPECT_EQ(audio, nAudio);
      }
    }
    // HeaderSize depends on the chunk, as a list's header also holds its type. A wrong step would
    // land the next Identify in the middle of a payload.
    pos += HeaderSize(b + pos) + size;
  }
}

// Under the alternative ID both tables are in the file, yet only one is counted: the walk passes
// over the position table as an ordinary chunk and finds the entry list.
TEST(FormatCore, WalkRulesFindWhatTheBuilderWrote) {
  struct Case {
    const char* name;
    qzvtest::TableForms forms;
    bool alternative;
    int tables;  // table chunks a reader finds
  } cases[] = {
      {"both forms", qzvtest::TableForms::Both, false, 2},
      {"position table only", qzvtest::TableForms::PositionsOnly, false, 1},
      {"entry list only", qzvtest::TableForms::EntryListOnly, false, 1},
      {"position table under the alternative ID", qzvtest::TableForms::Both, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzvtest::CaptureSpec spec;
    spec.writeHD = true;
    spec.writeExtraRecords = true;
    spec.mask = 0x5A5A5A5A;
    spec.tables = c.forms;
    spec.alternativePositionId = c.alternative;
    // Three video and two audio frames, mixed, so the video-first order of the entry list differs
    // from the order of the frames. The counts passed to WalkCapture must match this list.
    spec.frames = {FrameSpec::Video(100), FrameSpec::Audio(0, 480), FrameSpec::Video(37),
                   FrameSpec::Audio(480, 480), FrameSpec::Video(64)};
    const qzvtest::Capture cap = qzvtest::BuildCapture(spec);
    int tables = 0;
    WalkCapture(cap, 3, 2, tables);
    EXPECT_EQ(tables, c.tables);
  }
}

}  // namespace

namespace {

// The writer's table bytes against those the tests' builder lays down for the same capture.
TEST(FormatCore, WriterLaysDownTheTableFormsAsTheBuilderDoes) {
  for (const bool alternative : {false, true}) {
    SCOPED_TRACE(alternative ? "alternative position ID" : "main position ID");
    qzvtest::CaptureSpec spec;
    spec.alternativePositionId = alternative;
    spec.frames = {FrameSpec::Video(100), FrameSpec::Audio(0, 480), FrameSpec::Video(37), FrameSpec::Audio(480, 960),
                   FrameSpec::Video(64)};
    const qzvtest::Capture cap = qzvtest::BuildCapture(spec);
    std::vector<VideoEntry> video;
    std::vector<AudioEntry> audio;
    // The writer gets the positions and sizes the builder recorded, so any difference in the bytes
    // comes from the layout and not from the values.
    for (const VFTE& e : cap.video) video.push_back(VideoEntry{e.ui64Pos, e.sztSize});
    for (const AFTE& e : cap.audio) audio.push_back(AudioEntry{e.ui64Pos, e.sztSize, e.ui64StartSample, e.ulLengthSamples});
    // Position 0 belongs to the root, so it can only mean that the table was not written.
    ASSERT_NE(cap.positionsPos, 0u);
    ASSERT_NE(cap.entryListPos, 0u);

    Bytes positions;
    AppendTableForm(positions, TableForm::PositionTable, video, audio, alternative);
    // The three-iterator std::equal does not check the end of the second range, so the length is
    // checked first.
    ASSERT_LE(cap.positionsPos + positions.size(), cap.bytes.size());
    EXPECT_TRUE(std::equal(positions.begin(), positions.end(), cap.bytes.begin() + cap.positionsPos));

    Bytes entries;
    AppendTableForm(entries, TableForm::EntryList, video, audio);
    ASSERT_LE(cap.entryListPos + entries.size(), cap.bytes.size());
    EXPECT_TRUE(std::equal(entries.begin(), entries.end(), cap.bytes.begin() + cap.entryListPos));

    // TableBytes takes no choice of ID, so its output is compared only when the capture uses the
    // main one.
    if (!alternative) {
      const Bytes all = TableBytes(video, audio);
      // The joined bytes are compared as a single run, which needs the entry list to start right
      // where the position table ends.
      ASSERT_EQ(cap.entryListPos, cap.positionsPos + positions.size()) << "the builder writes them back to back";
      EXPECT_TRUE(std::equal(all.begin(), all.end(), cap.bytes.begin() + cap.positionsPos));
    }
  }
}

}  // namespace
