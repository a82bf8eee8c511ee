// Rebuilding the frame table of an interrupted capture and writing it back: every whole frame
// comes back, torn and overwritten last frames are dropped with their message, and the repaired
// file reads its table like a cleanly closed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "QzOSAL/QzRound.h"
#include "host/HostDefaults.h"
#include "support/FakeHost.h"
#include "support/FakeProgress.h"
#include "support/LogCapture.h"
#include "support/QzvFileBuilder.h"

using namespace qzvtest;

namespace {

// Frees a table through the class's own static function instead of plain delete. A unique_ptr
// skips its deleter when it holds null, so the null that Build or Read returns on failure can go
// straight into a TablePtr and be tested there.
struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using TablePtr = std::unique_ptr<CQZVFrameTable, TableDeleter>;

// Copies the video entries, so the result outlives the table and two tables compare entry by entry
// with ==. The table must not be null; a count of 0 gives an empty vector.
std::vector<VFTE> VideoOf(const CQZVFrameTable* t) { return {t->ft_pvfte, t->ft_pvfte + t->ft_nVideoFrames}; }
// Like VideoOf for audio, but a null array counts as "no audio" whatever the count says, so
// captures without sound compare equal to an empty vector.
std::vector<AFTE> AudioOf(const CQZVFrameTable* t) {
  return t->ft_pafte ? std::vector<AFTE>(t->ft_pafte, t->ft_pafte + t->ft_nAudioFrames) : std::vector<AFTE>{};
}

// Copies with memcpy because the offsets in a file need not be aligned for a 64-bit read. Nothing
// checks the range: at + 8 must not pass the end of b, which is why ExpectRepaired asserts the
// file size before it reads any field.
std::uint64_t U64At(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Bytes that the repair adds behind the last frame: a position chunk (16-byte header, one 8-byte
// slot per video frame plus one more), then an entry list (24-byte header, 20 bytes per video and
// 32 per audio entry). For 3 video and 3 audio frames this is 16 + 32 + 24 + 60 + 96 = 228.
std::size_t TablesSize(std::size_t nVideo, std::size_t nAudio) {
  return 16 + 8 * (nVideo + 1) + 24 + 20 * nVideo + 32 * nAudio;
}

std::uint32_t U32At(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Checks a file after AppendFrameTableToFile: frames list up to lastEnd, both tables behind it,
// the root covering everything, the header record (at its first child) holding the table's
// counts and largest sizes, the table reading back, and every other byte up to the end of the
// last whole frame kept.
void ExpectRepaired(const std::string& path, const Bytes& before, std::size_t listPos, const CQZVFrameTable* table) {
  // The table needs at least one video entry here, since video.back() is used unchecked below.
  // Callers reach this point only after Build has returned a table.
  const std::vector<VFTE> video = VideoOf(table);
  const std::vector<AFTE> audio = AudioOf(table);
  std::size_t lastEnd = video.back().ui64Pos + video.back().sztSize;
  // Either stream may hold the last frame: in VAV the video ends last, in VAVA the audio. The data
  // therefore ends at the larger of the two ends.
  if (!audio.empty()) lastEnd = std::max<std::size_t>(lastEnd, audio.back().ui64Pos + audio.back().sztSize);
  const Bytes after = ReadWholeFile(path);
  // An exact size proves both that the torn tail was cut off and that nothing but the two tables
  // was written behind the frames. It must be an ASSERT, because the reads below index into the
  // file.
  ASSERT_EQ(after.size(), lastEnd + TablesSize(video.size(), audio.size()));
  // The root and the frames list both start with 24 bytes (id, size, type) that their size fields
  // do not count, hence the 24 taken off here and again for the list.
  EXPECT_EQ(U64At(after, 8), after.size() - 24) << "root size";
  EXPECT_EQ(U64At(after, listPos + 8), lastEnd - listPos - 24) << "frames list size";
  // Offset 40 is where the record's data starts: 24 bytes of root header, then 16 bytes of the
  // child's own chunk header. The field offsets below count from there.
  constexpr std::size_t kRecord = 24 + 16;  // "QZJVH264" is the root's first child
  EXPECT_EQ(U64At(after, kRecord + 16), video.size()) << "video frames in the header";
  EXPECT_EQ(U32At(after, kRecord + 68), table->MaxVideoFrameSize()) << "largest video frame in the header";
  EXPECT_EQ(U64At(after, kRecord + 72), audio.size()) << "audio frames in the header";
  EXPECT_EQ(U32At(after, kRecord + 80), table->MaxAudioFrameSize()) << "largest audio frame in the header";
  // Header bytes that the repair may rewrite: the 64-bit video count at 16 to 23, and the run from
  // 68 to 83 made of the largest video size (4 bytes), the audio count (8) and the largest audio
  // size (4). A new field written by the repair has to be added here, or the byte loop reports it
  // as damage.
  auto refreshed = [&](std::size_t i) {
    return (i >= kRecord + 16 && i < kRecord + 24) || (i >= kRecord + 68 && i < kRecord + 84);
  };
  // Apart from the two size fields and the refreshed header fields, the repair must leave each
  // byte in front of lastEnd alone. Indexing before up to lastEnd is in range because the kept
  // frames lay whole within the damaged file.
  for (std::size_t i = 0; i < lastEnd; ++i) {
    if ((i >= 8 && i < 16) || (i >= listPos + 8 && i < listPos + 16) || refreshed(i)) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the frames changed";
  }
  FileHandle f = FileHandle::Open(path);
  // Reads the tables back from disk with a fresh handle, so what was written is compared with the
  // table in memory, not the table with itself.
  TablePtr back(CQZVFrameTable::Read(f.Get(), 6, video.size(), audio.size()));
  ASSERT_TRUE(back) << "the repaired file reads its table";
  EXPECT_EQ(VideoOf(back.get()), video);
  EXPECT_EQ(AudioOf(back.get()), audio);
}

// Cuts the same six-frame capture at every byte of its frames list, works out from the uncut
// capture which frames still fit, and expects the scan to find just those and the repair to accept
// the result.
TEST(FrameTableBuild, KeepsExactlyTheWholeFramesWhereverTheCaptureWasCut) {
  CaptureSpec spec;
  for (int i = 0; i < 3; ++i) {
    spec.frames.push_back(FrameSpec::Video(40 + static_cast<std::size_t>(i)));
    spec.frames.push_back(FrameSpec::Audio(480 * static_cast<std::uint64_t>(i), 10));
  }
  spec.tables = TableForms::None;
  TempDir dir;
  for (bool interrupted : {true, false}) {
    // With the flags off, the list and root sizes stay 0, as when the writer never got to close
    // them. With the flags on, they describe the whole capture and so promise more bytes than the
    // cut file has; the scan must cope with both.
    spec.closeFramesList = spec.closeRoot = !interrupted;
    const Capture full = BuildCapture(spec);
    // The first cut leaves not even the list header, and the last one, at listEnd, removes
    // nothing, so the untouched capture is covered as well.
    for (std::size_t cut = full.listPos; cut <= full.listEnd; ++cut) {
      SCOPED_TRACE((interrupted ? "sizes 0, cut at " : "sizes of the whole capture, cut at ") + std::to_string(cut));
      Capture cap = full;
      cap.CutAt(cut);
      std::vector<VFTE> wholeVideo;
      std::vector<AFTE> wholeAudio;
      for (const VFTE& e : full.video) {
        // An entry's size includes its chunk header, so position plus size is the first byte
        // behind the frame. With <=, a cut exactly there still counts the frame as whole.
        if (e.ui64Pos + e.sztSize <= cut) wholeVideo.push_back(e);
      }
      for (const AFTE& e : full.audio) {
        if (e.ui64Pos + e.sztSize <= cut) wholeAudio.push_back(e);
      }
      const std::string path = dir.Write("cut.qzv", cap.bytes);
      // The second argument asks for write access, which the repair through the same handle needs.
      FileHandle f = FileHandle::Open(path, true);
      ASSERT_TRUE(f.Valid());
      TablePtr t(CQZVFrameTable::Build(f.Get(), nullptr));
      // Audio alone makes no table: until the first video frame is whole, Build has to return
      // null, and there is nothing to repair.
      if (wholeVideo.empty()) {
        EXPECT_FALSE(t);
        continue;
      }
      ASSERT_TRUE(t);
      ASSERT_EQ(VideoOf(t.get()), wholeVideo);
      ASSERT_EQ(AudioOf(t.get()), wholeAudio);
      ASSERT_EQ(t->AppendFrameTableToFile(f.Get(), 0), S_OK);
      f.Close();
      ExpectRepaired(path, cap.bytes, full.listPos, t.get());
      // A failed ASSERT inside ExpectRepaired leaves only that helper. Without this check the loop
      // would go on and repeat the failure for each remaining cut.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// One damaged capture with the outcome expected of it. ExpectDamageCase runs it: build from spec,
// apply damage, scan, repair, scan again.
struct DamageCase {
  const char* name;
  CaptureSpec spec;
  // Works on the built bytes, using the positions recorded in the Capture, so a case can aim at a
  // given frame or table without computing offsets by hand.
  std::function<void(Capture&)> damage;
  std::size_t keepVideo, keepAudio;  // leading frames of the capture that the scan keeps
  // Texts that the first scan must log; each may be just a part of the logged text.
  std::vector<std::basic_string<WCHAR>> messages;
  // Texts that the same scan must not log, which tells apart outcomes that keep the same frames
  // for different reasons.
  std::vector<std::basic_string<WCHAR>> absent;
  // Texts expected from AppendFrameTableToFile alone, as the log is cleared between scan and
  // repair.
  std::vector<std::basic_string<WCHAR>> repairMessages;
};

// Turns a string such as "VAVAV" into a capture without tables, one chunk per letter in that
// order; other letters are ignored. Unless closed is set, the list and root sizes are left at 0,
// as in an interrupted capture.
CaptureSpec Frames(const char* order, bool closed = false) {
  CaptureSpec spec;
  std::uint64_t sample = 0;
  std::size_t n = 0;
  for (const char* p = order; *p; ++p) {
    // Neighbouring video frames get different sizes: "VAVAV" has pictures of 40, 41 and 42 bytes,
    // and a fourth starts again at 40. Cases below that count on a 41-byte second picture depend
    // on this.
    if (*p == 'V') spec.frames.push_back(FrameSpec::Video(40 + n++ % 3));
    if (*p == 'A') {
      spec.frames.push_back(FrameSpec::Audio(sample, 10));
      // Each audio frame holds 10 samples and starts where the one before ended: 0, 10, 20.
      sample += 10;
    }
  }
  spec.tables = TableForms::None;
  spec.closeFramesList = spec.closeRoot = closed;
  return spec;
}

// Builds the case's capture, damages it, and checks the scan (frames kept, messages) and the
// repair of the result.
void ExpectDamageCase(const DamageCase& c, const TempDir& dir) {
  SCOPED_TRACE(c.name);
  // Static, so file names stay distinct across all cases and a later case does not write over an
  // earlier one's file.
  static int n = 0;
  Capture cap = BuildCapture(c.spec);
  c.damage(cap);
  const std::string path = dir.Write("d" + std::to_string(n++) + ".qzv", cap.bytes);
  FileHandle f = FileHandle::Open(path, true);
  LogCapture log;
  TablePtr t(CQZVFrameTable::Build(f.Get(), nullptr));
  // If this fails, the helper returns and only this case ends; the caller's loop goes on to the
  // next one.
  ASSERT_TRUE(t) << log.Dump();
  // The entries recorded when the capture was built serve as the reference, so the kept frames
  // must match in position and size, and must be the first ones without a gap.
  EXPECT_EQ(VideoOf(t.get()), std::vector<VFTE>(cap.video.begin(), cap.video.begin() + static_cast<std::ptrdiff_t>(c.keepVideo)));
  EXPECT_EQ(AudioOf(t.get()), std::vector<AFTE>(cap.audio.begin(), cap.audio.begin() + static_cast<std::ptrdiff_t>(c.keepAudio)));
  for (const auto& m : c.messages) EXPECT_TRUE(log.Contains(m)) << log.Dump();
  for (const auto& m : c.absent) EXPECT_FALSE(log.Contains(m)) << log.Dump();
  EXPECT_TRUE(log.Contains(TEXT("QZVShared/vid_jpeg("))) << "source path and line lead every line";
  // Drops the scan's lines, so that a repair message cannot be satisfied by something the scan has
  // logged.
  log.Clear();
  ASSERT_EQ(t->AppendFrameTableToFile(f.Get(), 0), S_OK) << log.Dump();
  for (const auto& m : c.repairMessages) EXPECT_TRUE(log.Contains(m)) << log.Dump();
  // Repairing must be stable: the tables now stand directly behind the last kept frame, and a
  // second scan must neither take them for an overwrite nor drop another frame.
  TablePtr again(CQZVFrameTable::Build(f.Get(), nullptr));
  ASSERT_TRUE(again);
  EXPECT_EQ(VideoOf(again.get()), VideoOf(t.get())) << "a rebuild of the repaired file keeps the same frames";
  EXPECT_EQ(AudioOf(again.get()), AudioOf(t.get()));
  f.Close();
  // The damaged bytes, not the original capture, are the reference, because the repair has to
  // preserve what it found in front of the cut.
  ExpectRepaired(path, cap.bytes, cap.listPos, t.get());
}

// Frame numbers in the messages count from 0, while the totals are what is left. In "VAVAV" cut 5
// bytes short, the third video frame is "video frame 2", and dropping it leaves 2 video and 2
// audio frames. Garbage behind a frame costs the frame in front of it, although that frame's own
// bytes are all there.
TEST(FrameTableBuild, ReportsAndDropsWhatWasTornOrOverwritten) {
  auto noop = [](Capture&) {};
  // A full 24 bytes, read as a chunk header: 8 of id, 8 of size (7, low byte first), 8 more. The
  // id's unprintable bytes 0x01 and 0xFF appear as dots in the log, hence "AB.CD.EF". The case
  // with only 19 bytes behind the last frame shows that a shorter rest is not held against it.
  const Bytes garbage = {'A', 'B', 0x01, 'C', 'D', 0xFF, 'E', 'F', 7, 0, 0, 0, 0, 0, 0, 0,
                         9, 9, 9, 9, 9, 9, 9, 9};
  CaptureSpec closedWithTables = Frames("VAVAVA", true);
  closedWithTables.tables = TableForms::Both;
  CaptureSpec alternative = Frames("VVV", true);
  alternative.tables = TableForms::PositionsOnly;
  // This chunk id is not one the scan accepts behind frames, so an intact capture loses its last
  // frame: 2 of 3 are kept. The size 32 in the message is 8 * (3 + 1), one slot per video frame
  // plus one.
  alternative.alternativePositionId = true;
  CaptureSpec garbageFirst = Frames("VA");
  garbageFirst.frames.insert(garbageFirst.frames.begin(), FrameSpec::RawChunk("JUNK\x01\x02\x03\x04", 30));

  const DamageCase cases[] = {
      {"frames list size 0, every frame whole", Frames("VAVAVA"), noop, 3, 3,
       {TEXT("CQZVFrameTable::Build:  INFO frame list chunk size zero - frame list chunk was not closed correctly.\n"),
        TEXT("CQZVFrameTable::Build:  INFO no corrupt or incomplete audio or video frames found.\n"),
        TEXT("CQZVFrameTable::Build:  INFO found 3 video frames and 3 audio frames in file.\n")},
       {},
       {TEXT("CQZVFrameTable::AppendFrameTableToFile:  WARNING RIFF chunk is empty\n"),
        TEXT("CQZVFrameTable::AppendFrameTableToFile:  INFO FRAMES LIST CHUNK smaller than frame table expected (0 < ")}},
      {"last video frame claims more bytes than remain", Frames("VAVAV"), [](Capture& c) { c.CutAt(c.listEnd - 5); }, 2, 2,
       {TEXT("CQZVFrameTable::Build:  INFO file ends in video frame 2. Truncating file to 2 video frames and 2 audio frames.\n")},
       {TEXT("no corrupt or incomplete")},
       {}},
      {"file ends inside the audio frame header", Frames("VAVA"),
       [](Capture& c) { c.CutAt(c.audio[1].ui64Pos + 16 + 10); }, 2, 1,
       {TEXT("CQZVFrameTable::Build:  INFO file ends in audio frame 1. Truncating file to 2 video frames and 1 audio frames.\n"),
        TEXT("CQZVFrameTable::Build:  INFO found 2 video frames and 1 audio frames in file.\n")},
       {},
       {}},
      {"file ends 8 bytes into the audio frame header", Frames("VA"),
       [](Capture& c) { c.CutAt(c.audio[0].ui64Pos + 16 + 8); }, 1, 0,
       {TEXT("CQZVFrameTable::Build:  INFO file ends in audio frame 0. Truncating file to 1 video frames and 0 audio frames.\n")},
       {},
       {}},
      {"a chunk header cut off behind the last whole frame", Frames("VAV"),
       [](Capture& c) { c.Append(Ascii("QZJVVF64\x10\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03")); }, 2, 1,
       {TEXT("CQZVFrameTable::Build:  INFO no corrupt or incomplete audio or video frames found.\n")},
       {TEXT("Truncating")},
       {}},
      {"garbage behind a video frame", Frames("VAV"), [&](Capture& c) { c.Append(garbage); }, 1, 1,
       {TEXT("CQZVFrameTable::Build:  INFO End of video frame 1 has been overwritten - at least we assume it has been because ")
        TEXT("following QZRIFF64 chunk is corrupt (Chunk ID = AB.CD.EF, Chunk Size = 7). Truncating file to 1 video frames and ")
        TEXT("1 audio frames.\n")},
       {TEXT("no corrupt or incomplete")},
       {}},
      {"garbage behind an audio frame", Frames("VAVA"), [&](Capture& c) { c.Append(garbage); }, 2, 1,
       {TEXT("CQZVFrameTable::Build:  INFO End of audio frame 1 has been overwritten - at least we assume it has been because ")
        TEXT("following QZRIFF64 chunk is corrupt (Chunk ID = AB.CD.EF, Chunk Size = 7). Truncating file to 2 video frames and ")
        TEXT("1 audio frames.\n")},
       {},
       {}},
      {"complete capture whose tables are unreadable", closedWithTables,
       [](Capture& c) {
         c.bytes[c.entryListPos + 24] = 'X';  // "XFTE": no entry list a reader accepts
         // Skips the 16-byte chunk header and flips a bit in the first stored position. Both
         // tables are now damaged, yet the scan must still find all six frames and see no fault in
         // them.
         c.bytes[c.positionsPos + 16] ^= 0x40;
       },
       3, 3, {TEXT("CQZVFrameTable::Build:  INFO no corrupt or incomplete audio or video frames found.\n")}, {TEXT("frame list chunk size zero")},
       {}},
      {"alternative position table behind the frames", alternative, noop, 2, 0,
       {TEXT("CQZVFrameTable::Build:  INFO End of video frame 2 has been overwritten - at least we assume it has been because ")
        TEXT("following QZRIFF64 chunk is corrupt (Chunk ID = QZRVFT64, Chunk Size = 32). Truncating file to 2 video frames and ")
        TEXT("0 audio frames.\n")},
       {},
       {}},
  };
  TempDir dir;
  for (const DamageCase& c : cases) ExpectDamageCase(c, dir);
}

// What a power cut or a crashed capture leaves at the end of the data: zeros from a chunk header
// to the end of the file end the data (the frame in front stays), zeros with anything behind
// them are still an overwrite, and the last video frame stays only when its picture ends with
// the JPEG end marker, read with the data mask removed (for a field-coded frame, both fields).
TEST(FrameTableBuild, ZerosEndTheDataAndTheLastPictureMustEnd) {
  const std::basic_string<WCHAR> zerosEnd = TEXT("CQZVFrameTable::Build:  INFO only zeros from ");
  const std::basic_string<WCHAR> clean = TEXT("CQZVFrameTable::Build:  INFO no corrupt or incomplete audio or video frames found.\n");
  // Appends zeros behind whatever the capture ends with at that moment, so its place among the
  // other damage steps matters.
  auto zeroTail = [](Capture& c, std::size_t count) { c.Append(Bytes(count, 0)); };
  // Zeros over the last bytes of a video frame's payload (or of its field A, at the offset given).
  auto zeroPictureEnd = [](Capture& c, std::size_t frame, std::size_t endInPayload) {
    const std::size_t at = c.video[frame].ui64Pos + 16 + endInPayload;
    c.bytes[at - 2] = c.bytes[at - 1] = 0;
  };
  // The entry's size counts the 16-byte chunk header, which is taken off here.
  auto payloadOf = [](const Capture& c, std::size_t frame) { return std::size_t{c.video[frame].sztSize} - 16; };
  CaptureSpec masked = Frames("VAV");  // the last picture (41 bytes) ends half inside the masked words
  // 41 bytes are ten 4-byte words and one byte over. The marker's first byte (offset 39) lies in
  // the last word and its second (offset 40) behind it, so a check that unmasks everything or
  // nothing misses the marker.
  masked.mask = 0x11223344;
  CaptureSpec fields = Frames("VAV");
  fields.fieldCoded = true;  // the last frame: field A of 20 bytes, field B of 21

  const DamageCase cases[] = {
      {"zeros from a chunk boundary to the end of the file", Frames("VAVA"), [&](Capture& c) { zeroTail(c, 12048); }, 2, 2,
       {zerosEnd, clean, TEXT("CQZVFrameTable::Build:  INFO found 2 video frames and 2 audio frames in file.\n")},
       {TEXT("overwritten"), TEXT("Truncating")},
       {}},
      {"zeros behind a frame table chunk", Frames("VAV", true), [&](Capture& c) {
         // A known chunk id with size 0 gives a complete 16-byte header, so the next chunk header
         // the scan meets is the start of the 100 zeros.
         c.Append(Ascii("QZJVFT64")); c.Append(Bytes(8, 0)); zeroTail(c, 100); }, 2, 1,
       {zerosEnd}, {TEXT("overwritten")}, {}},
      {"a zero chunk header with bytes behind it is an overwrite", Frames("VAV"),
       [&](Capture& c) { zeroTail(c, 24 + 500); c.bytes.back() = 1; }, 1, 1,
       {TEXT("CQZVFrameTable::Build:  INFO End of video frame 1 has been overwritten - at least we assume it has been because ")
        TEXT("following QZRIFF64 chunk is corrupt (Chunk ID = ........, Chunk Size = 0). Truncating file to 1 video frames and ")
        TEXT("1 audio frames.\n")},
       {zerosEnd}, {}},
      {"a torn frame completed with zeros, fewer than 24 bytes behind its declared end", Frames("VAVAV"),
       [&](Capture& c) {
         // Taken before the cut, since the zeros have to reach the end that the frame had when
         // whole.
         const std::size_t end = c.listEnd;
         // Leaves the 16-byte chunk header and 14 bytes of the 42-byte picture.
         c.CutAt(c.video[2].ui64Pos + 30);
         // Fills the frame up to its declared size plus 10 bytes. By its size the frame looks
         // whole, and 10 bytes are too few to be judged as a chunk header, so only the absent end
         // marker gives it away.
         zeroTail(c, end - c.bytes.size() + 10);
       },
       2, 2,
       {TEXT("CQZVFrameTable::Build:  INFO picture of video frame 2 does not end (no JPEG end marker) - the frame was not ")
        TEXT("written whole. Truncating file to 2 video frames and 2 audio frames.\n")},
       {clean}, {}},
      {"zeros inside the last frame", Frames("VAV"), [&](Capture& c) { zeroPictureEnd(c, 1, payloadOf(c, 1)); }, 1, 1,
       {TEXT("INFO picture of video frame 1 does not end")}, {clean}, {}},
      {"zeros inside the last video frame, a whole audio frame behind it", Frames("VAVA"),
       [&](Capture& c) { zeroPictureEnd(c, 1, payloadOf(c, 1)); }, 1, 2,
       {TEXT("INFO picture of video frame 1 does not end (no JPEG end marker) - the frame was not written whole. Truncating file ")
        TEXT("to 1 video frames and 2 audio frames.\n")},
       {}, {}},
      {"the last two pictures do not end: both go", Frames("VAVAV"),
       [&](Capture& c) {
         // Once frame 2 is dropped, frame 1 is the last picture and is held to the same rule, so
         // the check has to repeat until a picture ends. Both audio frames stay, even the one
         // behind the dropped frame 1.
         zeroPictureEnd(c, 2, payloadOf(c, 2));
         zeroPictureEnd(c, 1, payloadOf(c, 1));
       },
       1, 2,
       {TEXT("INFO picture of video frame 2 does not end"), TEXT("INFO picture of video frame 1 does not end")}, {}, {}},
      {"masked pictures: the last one ends once the mask is removed", masked, [](Capture&) {}, 2, 1, {clean}, {TEXT("does not end")}, {}},
      {"masked pictures: an end marker as stored is none", masked,
       [&](Capture& c) {
         // Puts a bare 0xFF in front of the last byte, so the stored bytes look like an end marker
         // while the unmasked ones do not. Searching the raw data would wrongly keep this frame.
         const std::size_t at = c.video[1].ui64Pos + 16 + payloadOf(c, 1);
         c.bytes[at - 2] = 0xFF;  // in the last masked word: reads as 0xFF ^ 0x44 ... once unmasked
         c.bytes[at - 3] = 0xFF;
       },
       1, 1, {TEXT("INFO picture of video frame 1 does not end")}, {}, {}},
      {"field-coded: both fields end", fields, [](Capture&) {}, 2, 1, {clean}, {TEXT("does not end")}, {}},
      {"field-coded: field A does not end", fields, [&](Capture& c) { zeroPictureEnd(c, 1, 8 + 20); }, 1, 1,
       {TEXT("INFO picture of video frame 1 does not end")}, {}, {}},
      {"field-coded: field B does not end", fields, [&](Capture& c) { zeroPictureEnd(c, 1, payloadOf(c, 1)); }, 1, 1,
       {TEXT("INFO picture of video frame 1 does not end")}, {}, {}},
      // The repair cuts behind frame 1, where the next rebuild holds it to the rule: so does this one.
      {"a picture that does not end, in front of an overwritten frame", Frames("VAVAV"),
       [&](Capture& c) {
         zeroPictureEnd(c, 1, payloadOf(c, 1));
         // Again 24 bytes, enough for a full header. It costs frame 2 its place, and that makes
         // frame 1 the last picture.
         const Bytes junk = {'J', 'U', 'N', 'K', 'J', 'U', 'N', 'K', 7, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
         c.Append(junk);
       },
       1, 2,
       {TEXT("INFO End of video frame 2 has been overwritten"), TEXT("INFO picture of video frame 1 does not end")}, {}, {}},
  };
  TempDir dir;
  for (const DamageCase& c : cases) ExpectDamageCase(c, dir);
}

// Compares the whole file byte for byte with the undamaged capture, so this also holds the repair
// to the table layout, sizes and header record that BuildCapture writes.
TEST(FrameTableBuild, RepairOfUnreadableTablesGivesBackTheCleanFile) {
  CaptureSpec spec = Frames("VAVAVAV", true);
  spec.tables = TableForms::Both;
  const Capture clean = BuildCapture(spec);
  Capture broken = clean;
  // Steps over the 24-byte list header and two 20-byte video entries, then 8 bytes into the third.
  broken.bytes[broken.entryListPos + 24 + 20 * 2 + 8] ^= 0xFF;  // a position of the entry list
  broken.AppendGarbage(100);                                     // and bytes behind the tables
  TempDir dir;
  const std::string path = dir.Write("t.qzv", broken.bytes);
  FileHandle f = FileHandle::Open(path, true);
  TablePtr t(CQZVFrameTable::Build(f.Get(), nullptr));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->AppendFrameTableToFile(f.Get(), 0), S_OK);
  f.Close();
  EXPECT_EQ(ReadWholeFile(path), clean.bytes);
}

// Covers the inputs for which Build must return null. In none of them may it log an overwrite, as
// there is no earlier frame that could have been overwritten.
TEST(FrameTableBuild, FailsWithoutAWholeVideoFrame) {
  CaptureSpec garbageFirst = Frames("VA");
  // With garbage as the first chunk the scan stops before the intact frames behind it; it does not
  // search ahead for them.
  garbageFirst.frames.insert(garbageFirst.frames.begin(), FrameSpec::RawChunk("JUNK\x01\x02\x03\x04", 30));
  struct Case {
    const char* name;
    CaptureSpec spec;
    std::function<void(Capture&)> damage;
  } cases[] = {
      {"first chunk of the frames list is garbage", garbageFirst, [](Capture&) {}},
      {"audio frames only", Frames("AAA"), [](Capture&) {}},
      {"empty frames list", Frames(""), [](Capture&) {}},
      {"only video frame torn", Frames("V"), [](Capture& c) { c.CutAt(c.listEnd - 1); }},
      {"no frames list", Frames("VA"), [](Capture& c) { c.bytes[c.listPos + 16] = 'X'; }},
      {"no root", Frames("VA"), [](Capture& c) { c.bytes[0] = 'X'; }},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap = BuildCapture(c.spec);
    c.damage(cap);
    const std::string path = dir.Write("f" + std::to_string(n++) + ".qzv", cap.bytes);
    // Opened without write access, since these cases end with the scan.
    FileHandle f = FileHandle::Open(path);
    LogCapture log;
    TablePtr t(CQZVFrameTable::Build(f.Get(), nullptr));
    EXPECT_FALSE(t);
    EXPECT_FALSE(log.Contains(TEXT("has been overwritten"))) << log.Dump();
    // The case names matter here: those starting with "no " lack the root or the frames list, and
    // the error line is not required of them. rfind with position 0 matches only at the start, so
    // renaming a case can change what it checks.
    if (std::string(c.name).rfind("no ", 0) != 0) {
      EXPECT_TRUE(log.Contains(TEXT("CQZVFrameTable::Build:  ERROR unable to build frame table.\n"))) << log.Dump();
    }
  }
}

// The accessor is a plain function pointer and cannot capture the test's local host, so the host
// is handed over through this global.
FakeHost* g_textHost = nullptr;
IHostQuery* TextHostQuery() { return g_textHost; }

TEST(FrameTableBuild, ReportsProgressPerMilleWithTheHostCaption) {
  FakeHost host;
  host.SetText(4134, TEXT("Rebuilding frame table"));
  g_textHost = &host;
  // The host must be in place before Build runs, as the scan asks it for the caption. Text 4134 is
  // the one that appears there.
  HostServices_SetAccessors(nullptr, &TextHostQuery);

  CaptureSpec spec = Frames("VAVAVAVAVAVA");
  // Twelve chunks of about equal size put neighbours roughly 1000 / 12 = 83 per mille apart, so
  // each one moves the display.
  for (auto& f : spec.frames) f.payloadSize = 3000;  // chunks far enough apart to move the per mille
  const Capture cap = BuildCapture(spec);
  TempDir dir;
  const std::string path = dir.Write("p.qzv", cap.bytes);
  FileHandle f = FileHandle::Open(path);
  FakeProgress progress;
  TablePtr t(CQZVFrameTable::Build(f.Get(), &progress));
  ASSERT_TRUE(t);
  // Guards front() and back() below, and shows that the begin and the end are separate calls.
  ASSERT_GE(progress.Calls().size(), 2u);
  const FakeProgress::Call& begin = progress.Calls().front();
  EXPECT_EQ(begin.kind, FakeProgress::Call::Begin);
  EXPECT_EQ(begin.caption, "Rebuilding frame table");
  EXPECT_EQ(begin.minimum, 0);
  EXPECT_EQ(begin.maximum, 1000);
  EXPECT_EQ(progress.Calls().back().kind, FakeProgress::Call::End);
  EXPECT_EQ(progress.CountOf(FakeProgress::Call::Begin), 1);
  EXPECT_EQ(progress.CountOf(FakeProgress::Call::End), 1);
  // One call per change of the per mille of each chunk's position.
  std::vector<LONG> expected;
  LONG last = 0;
  std::vector<ULONGLONG> positions;
  for (const VFTE& e : cap.video) positions.push_back(ULONGLONG{e.ui64Pos});
  for (const AFTE& e : cap.audio) positions.push_back(ULONGLONG{e.ui64Pos});
  // The capture lists video and audio positions separately, while the scan meets the chunks in
  // file order.
  std::sort(positions.begin(), positions.end());
  for (ULONGLONG pos : positions) {
    // Position relative to the file size in thousandths: byte 9000 of 36000 gives 250. Since last
    // starts at 0, a chunk that rounds to 0 produces no call.
    const LONG p = RoundToInt(static_cast<double>(pos) * 1000.0 / static_cast<double>(cap.bytes.size()), 0.5);
    if (p != last) expected.push_back(p);
    last = p;
  }
  EXPECT_EQ(progress.Positions(), expected);
  // Build must have given back each reference it took on the progress object.
  EXPECT_EQ(progress.RefCount(), 0);

  // A scan that ends early still ends its progress once; without a host text the caption is empty.
  host.SetText(4134, TEXT(""));
  Capture torn = cap;
  // Leaves two whole video frames and 100 bytes of the third, so the scan stops early but still
  // yields a table.
  torn.CutAt(cap.video[2].ui64Pos + 100);
  const std::string tornPath = dir.Write("torn.qzv", torn.bytes);
  FileHandle g = FileHandle::Open(tornPath);
  FakeProgress early;
  TablePtr t2(CQZVFrameTable::Build(g.Get(), &early));
  ASSERT_TRUE(t2);
  EXPECT_EQ(early.CountOf(FakeProgress::Call::Begin), 1);
  EXPECT_EQ(early.CountOf(FakeProgress::Call::End), 1);
  EXPECT_EQ(early.Calls().back().kind, FakeProgress::Call::End);
  EXPECT_EQ(early.Calls().front().caption, "");

  // The host is a local object, so both the accessor and the global are reset before it goes out
  // of scope; later tests would otherwise reach a dead object.
  HostServices_SetAccessors(nullptr, nullptr);
  g_textHost = nullptr;
}

// Bounds the number of file reads for 200 chunks. The limit of 210 allows one per header and 10
// spare; with 40-byte pictures it is 20, so a read has to serve ten chunks on average.
TEST(FrameTableBuild, ReadsEachChunkHeaderOnceAndSmallChunksTogether) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t maxReads;  // for 200 frame chunks
  } cases[] = {
      {"large chunks: one read per header", 5000, 200 + 10},
      {"small chunks share reads", 40, 200 / 10},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSpec spec = Frames("");
    for (int i = 0; i < 100; ++i) {
      spec.frames.push_back(FrameSpec::Video(c.payload));
      // Audio chunks have the same size in both cases; only the video payload varies.
      spec.frames.push_back(FrameSpec::Audio(10 * static_cast<std::uint64_t>(i), 10));
    }
    const Capture cap = BuildCapture(spec);
    const std::string path = dir.Write("n.qzv", cap.bytes);
    FileHandle f = FileHandle::Open(path);
    // Reset after opening and read straight after Build, so the count covers the scan alone.
    QzResetFileCallCounts();
    TablePtr t(CQZVFrameTable::Build(f.Get(), nullptr));
    const QzFileCallCounts counts = QzGetFileCallCounts();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ft_nVideoFrames, 100u);
    EXPECT_LE(counts.reads, c.maxReads);
  }
}

// Each table here lacks a usable end for the data, and the repair must refuse it before it changes
// a byte. A wrong end would make it cut off real frames.
TEST(FrameTableRepair, RefusesTablesWithoutAnEndOfTheLastFrame) {
  const Capture cap = BuildCapture(Frames("VAVA"));
  TempDir dir;
  const std::string path = dir.Write("r.qzv", cap.bytes);
  // The last case ends at listPos + 10, inside the list's own 24-byte header; the first child
  // starts at listPos + 24, so no frame can end there.
  struct Case {
    const char* name;
    std::vector<VFTE> video;
    std::vector<AFTE> audio;
  } cases[] = {
      {"no entries", {}, {}},
      {"audio entries only", {}, {cap.audio[0]}},
      {"last video frame of size 0 and nothing usable before it", {{cap.video[0].ui64Pos, 0}}, {}},
      {"frames ending before the frames list's first child", {{cap.listPos, 10}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by hand on the stack. The arrays belong to the vectors below, so this table must not
    // go through TableDeleter, and the vectors have to live until the call is done.
    CQZVFrameTable t{};
    std::vector<VFTE> v = c.video;
    std::vector<AFTE> a = c.audio;
    // An empty stream is passed as a null pointer with count 0, the form that AudioOf also takes
    // as "none".
    t.ft_pvfte = v.empty() ? nullptr : v.data();
    t.ft_nVideoFrames = v.size();
    t.ft_pafte = a.empty() ? nullptr : a.data();
    t.ft_nAudioFrames = a.size();
    FileHandle f = FileHandle::Open(path, true);
    EXPECT_EQ(t.AppendFrameTableToFile(f.Get(), 0), E_FAIL);
    f.Close();
    EXPECT_EQ(ReadWholeFile(path), cap.bytes) << "the file is left as it was";
  }
  // A handle without write access: the file cannot be cut, so nothing changes, and the answer is
  // the error of that call (ERROR_ACCESS_DENIED here, ERROR_INVALID_PARAMETER from Wine).
  FileHandle ro = FileHandle::Open(path);
  CQZVFrameTable t{};
  std::vector<VFTE> v = cap.video;
  // The entries are valid this time, so the refusal can only come from the file. Without the audio
  // entries the data ends in front of the last audio frame, and the repair would have to shorten
  // the file.
  t.ft_pvfte = v.data();
  t.ft_nVideoFrames = v.size();
  const HRESULT hr = t.AppendFrameTableToFile(ro.Get(), 0);
  EXPECT_TRUE(hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)) << std::hex << hr;
  EXPECT_EQ(ReadWholeFile(path), cap.bytes);
}

}  // namespace
