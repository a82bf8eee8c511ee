// The qzv tool's own QZV writer, read back with the system's frame table code: a finished file
// holds both table forms and the header counts; a torn file is what an interrupted capture
// leaves, and the rebuild finds exactly its whole frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QzvWriter.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;

// Tables from Read, ReadVersion0 and Build are released through the class's own function, not with
// delete. A null result needs no special care, since unique_ptr does not call the deleter for it.
struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using Table = std::unique_ptr<CQZVFrameTable, TableDeleter>;

// memcpy allows any offset, aligned or not. Nothing checks the range, so at + 8 must not exceed
// the buffer size; the value is read in host byte order.
std::uint64_t U64At(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, &b[at], 8);
  return v;
}
std::uint32_t U32At(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, &b[at], 4);
  return v;
}
double DoubleAt(const Bytes& b, std::size_t at) {
  double v = 0;
  std::memcpy(&v, &b[at], 8);
  return v;
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The value wraps at 256, and since 7 is odd the pattern repeats only after 256 bytes. Seed 3
  // gives 3, 10, 17 and so on.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A picture of n bytes: pattern bytes ending with the JPEG end marker (the rebuild keeps a last
// video frame only when its picture ends).
Bytes Picture(std::size_t n, std::uint8_t seed) {
  Bytes b = Pattern(n, seed);
  // Needs n of at least 2, otherwise the index wraps around.
  b[n - 2] = 0xFF;
  b[n - 1] = 0xD9;
  return b;
}

// Writes nVideo frames of varying sizes, each followed by an audio frame when the options have
// audio; returns the writer (finished) for its entries.
std::unique_ptr<qzvwriter::QzvWriter> WriteCapture(const std::string& path, const qzvwriter::Options& o, int nVideo) {
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  EXPECT_TRUE(w) << error;
  // ASSERT macros need a function returning void, so a failed Create is reported by EXPECT and
  // passed on as null; callers check for it.
  if (!w) return nullptr;
  for (int i = 0; i < nVideo; ++i) {
    // Sizes grow with the index (100, 137, 174, ...), so entries that are swapped or shifted show
    // up in the size comparison too.
    const Bytes a = Picture(100 + 37 * i, static_cast<std::uint8_t>(i));
    const bool ok = o.fieldFlag ? w->AddVideoFields(a, Picture(50 + i, 9), error) : w->AddVideoFrame(a, error);
    EXPECT_TRUE(ok) << error;
    if (o.audio) {
      // The sample counts differ as well: 160, 161, 162 and so on. The payload has to be exactly n
      // times the block size, or AddAudioFrame refuses it.
      const std::uint32_t n = 160 + i;
      EXPECT_TRUE(w->AddAudioFrame(Pattern(n * o.audio->BlockAlign(), 3), n, error)) << error;
    }
  }
  // Torn captures come through here too: the adds and Finish are expected to report success even
  // when the file on disk stops at tornAt.
  EXPECT_TRUE(w->Finish(error)) << error;
  return w;
}

// Compares the table with the writer's first nVideo and nAudio entries. The writer may hold more,
// which lets a torn file be checked against the complete capture. The counts are asserted first so
// that the loops stay inside the table; a failed assert leaves only this helper, not the calling
// test.
void ExpectTableIs(const CQZVFrameTable& t, const qzvwriter::QzvWriter& w, std::size_t nVideo, std::size_t nAudio) {
  ASSERT_EQ(t.ft_nVideoFrames, nVideo);
  ASSERT_EQ(t.ft_nAudioFrames, nAudio);
  for (std::size_t i = 0; i < nVideo; ++i) {
    // The braces copy the field into a plain integer before EXPECT_EQ takes a reference to it, and
    // would not compile if the field were wider.
    EXPECT_EQ(std::uint64_t{t.ft_pvfte[i].ui64Pos}, w.Video()[i].pos) << "video " << i;
    EXPECT_EQ(std::uint32_t{t.ft_pvfte[i].sztSize}, w.Video()[i].size) << "video " << i;
  }
  for (std::size_t i = 0; i < nAudio; ++i) {
    EXPECT_EQ(std::uint64_t{t.ft_pafte[i].ui64Pos}, w.Audio()[i].pos) << "audio " << i;
    EXPECT_EQ(std::uint32_t{t.ft_pafte[i].sztSize}, w.Audio()[i].size) << "audio " << i;
    EXPECT_EQ(std::uint64_t{t.ft_pafte[i].ui64StartSample}, w.Audio()[i].startSample) << "audio " << i;
    EXPECT_EQ(std::uint32_t{t.ft_pafte[i].ulLengthSamples}, w.Audio()[i].lengthSamples) << "audio " << i;
  }
}

// Each row writes five video frames, checks the raw bytes at fixed offsets, then reads the same
// file through the entry list, the position table and a scan. All three must agree with the
// writer's own entries.
TEST(QzvWriter, FinishedFileHoldsBothTablesAndTheHeaderCounts) {
  struct Case {
    const char* name;
    bool audio;
    std::uint32_t fieldFlag;
    bool legacyHeader;
  } cases[] = {
      {"video and audio", true, 0, true},
      {"video only", false, 0, true},
      {"field-coded with audio", true, qzvwriter::kFlagFieldsFirst, true},
      {"only the full header record", true, 0, false},
  };
  qzvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzvwriter::Options o;
    o.width = 720;
    o.height = 576;
    o.frameRate = 25.0;
    o.aspectRatio = 16.0 / 9.0;
    o.fieldFlag = c.fieldFlag;
    o.legacyHeader = c.legacyHeader;
    if (c.audio) o.audio = qzvwriter::AudioFormat{44100, 2, 16};
    const std::string path = dir.Path() + "/finished.qzv";
    auto w = WriteCapture(path, o, 5);
    ASSERT_TRUE(w);
    const Bytes b = qzvtest::ReadWholeFile(path);
    ASSERT_EQ(b.size(), w->FileSize());

    // Root covers the file; the frames list ends at the last frame.
    ASSERT_EQ(std::memcmp(b.data(), "QZRIFF64", 8), 0);
    // A list header takes 24 bytes (ID, size and type, 8 each), and its size field counts only
    // what follows them.
    EXPECT_EQ(U64At(b, 8), b.size() - 24);
    const std::size_t list = w->FramesListPos();
    ASSERT_EQ(std::memcmp(&b[list], "QZLIST64", 8), 0);
    ASSERT_EQ(std::memcmp(&b[list + 16], "QZJVFL64", 8), 0);
    // Taking the larger of the two ends avoids relying on which kind of frame comes last. The
    // tables lie behind this point and must not be counted in the frames list.
    const std::uint64_t lastEnd = std::max(w->Video().back().pos + w->Video().back().size,
                                           c.audio ? w->Audio().back().pos + w->Audio().back().size : 0);
    EXPECT_EQ(list + 24 + U64At(b, list + 8), lastEnd);

    // The video header is the first child, with counts, maximum sizes and flags filled in.
    ASSERT_EQ(std::memcmp(&b[24], "QZJVH264", 8), 0);
    ASSERT_EQ(U64At(b, 32), 112u);
    // The record body starts after the root header (24) and the leaf header (16), so it covers
    // bytes 40 to 151. The next chunk, if there is one, starts at 152.
    const Bytes h(b.begin() + 40, b.begin() + 152);
    EXPECT_EQ(U32At(h, 0), 112u);
    EXPECT_EQ(U32At(h, 4), 6u);
    EXPECT_EQ(U64At(h, 16), 5u);
    EXPECT_EQ(DoubleAt(h, 40), 25.0);
    EXPECT_EQ(U32At(h, 48), 720u);
    EXPECT_EQ(U32At(h, 52), 576u);
    EXPECT_EQ(U32At(h, 64), (c.audio ? qzvwriter::kFlagAvi : 0) | c.fieldFlag);
    // Entry sizes are whole chunks. In the field-coded row the largest is the last frame: 16 for
    // the chunk header, 16 for the two field headers, 248 and 54 data bytes, together 334.
    std::uint32_t maxVideo = 0, maxAudio = 0;
    for (const auto& e : w->Video()) maxVideo = std::max(maxVideo, e.size);
    for (const auto& e : w->Audio()) maxAudio = std::max(maxAudio, e.size);
    EXPECT_EQ(U32At(h, 68), maxVideo);
    EXPECT_EQ(U64At(h, 72), c.audio ? 5u : 0u);
    EXPECT_EQ(U32At(h, 80), maxAudio);
    EXPECT_DOUBLE_EQ(DoubleAt(h, 88), 16.0 / 9.0);
    // Without audio the field holds -1, all bits set, and not 0. With audio, the five frames added
    // 160 + 161 + 162 + 163 + 164 = 810 samples.
    EXPECT_EQ(U64At(h, 104), c.audio ? w->TotalSamples() : ~std::uint64_t{0});
    if (c.legacyHeader) {
      ASSERT_EQ(std::memcmp(&b[152], "QZJVHD64", 8), 0);
      EXPECT_EQ(U64At(b, 160), 72u);
      EXPECT_EQ(std::memcmp(&b[168], h.data(), 72), 0) << "the short record is the first 72 bytes";
    }

    // Both table forms read back as the writer laid the frames out, and pass the check.
    qzvtest::FileHandle f = qzvtest::FileHandle::Open(path);
    ASSERT_TRUE(f.Valid());
    // The caller passes the frame counts it expects, here the same numbers the header was just
    // found to hold.
    Table entries(CQZVFrameTable::Read(f.Get(), 6, 5, c.audio ? 5 : 0));
    ASSERT_TRUE(entries) << "entry list";
    ExpectTableIs(*entries, *w, 5, c.audio ? 5 : 0);
    // This form is asked for with the video count alone, and only the positions are compared.
    Table positions(CQZVFrameTable::ReadVersion0(f.Get(), 5));
    ASSERT_TRUE(positions) << "position table";
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::uint64_t{positions->ft_pvfte[i].ui64Pos}, w->Video()[i].pos);
    // A scan of the file finds the same frames.
    Table scanned(CQZVFrameTable::Build(f.Get(), nullptr));
    ASSERT_TRUE(scanned);
    ExpectTableIs(*scanned, *w, 5, c.audio ? 5 : 0);
  }
}

TEST(QzvWriter, PayloadsAreFieldCodedAndMaskedAsStored) {
  qzvtest::TempDir dir;
  const std::string path = dir.Path() + "/masked.qzv";
  qzvwriter::Options o;
  o.fieldFlag = qzvwriter::kFlagFieldsSecond;
  o.mask = 0xA5C3F00Fu;
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  ASSERT_TRUE(w) << error;
  // The odd lengths are deliberate test values: the payload is 8 + 13 + 8 + 6 = 35 bytes, so field
  // B starts off a word boundary and three bytes remain after the last whole word.
  const Bytes fieldA = Pattern(13, 1), fieldB = Pattern(6, 2);
  ASSERT_TRUE(w->AddVideoFields(fieldA, fieldB, error)) << error;
  ASSERT_TRUE(w->Finish(error)) << error;
  const Bytes b = qzvtest::ReadWholeFile(path);

  // QZRVPI64 carries the mask at byte 16 of its record.
  std::size_t rvpi = 0;
  // The search starts behind the root header, so 0 can stand for "not found". The loop condition
  // keeps the 8-byte compare inside the file.
  for (std::size_t at = 24; at + 8 <= b.size(); ++at) {
    if (std::memcmp(&b[at], "QZRVPI64", 8) == 0) rvpi = at;
  }
  ASSERT_NE(rvpi, 0u);
  EXPECT_EQ(U64At(b, rvpi + 8), 24u);
  // The first 16 skips the chunk header, the second is the offset inside the record.
  EXPECT_EQ(U32At(b, rvpi + 16 + 16), 0xA5C3F00Fu);

  const qzvwriter::VideoEntry e = w->Video()[0];
  // Chunk header, two field headers of 8 bytes each, then both fields; no padding is counted.
  ASSERT_EQ(e.size, 16u + 16u + 13u + 6u);
  // The chunk header is left out because the mask covers the payload only.
  Bytes payload(b.begin() + static_cast<std::ptrdiff_t>(e.pos) + 16, b.begin() + static_cast<std::ptrdiff_t>(e.pos + e.size));
  const Bytes expected = qzvwriter::FieldPayload(fieldA, fieldB);
  EXPECT_NE(payload, expected) << "stored masked";
  // Applying the same mask a second time gives the plain bytes back.
  qzvwriter::MaskPayload(payload, 0xA5C3F00Fu);
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(std::memcmp(&expected[0], "FLDA", 4), 0);
  EXPECT_EQ(U32At(expected, 4), 13u);
  // Field B's header follows 4 + 4 + 13 = 21 bytes, and its size comes 4 bytes later, at 25.
  EXPECT_EQ(std::memcmp(&expected[21], "FLDB", 4), 0);
  EXPECT_EQ(U32At(expected, 25), 6u);
  // The last (35 mod 4 =) 3 bytes are not a whole word and stay as they are.
  EXPECT_EQ(b[e.pos + e.size - 1], expected.back());
}

// A torn file at every kind of place: the scan keeps exactly the frames that are whole, and the
// repair makes the file read like a finished one.
TEST(QzvWriter, TornFileRebuildsToItsWholeFrames) {
  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  qzvtest::TempDir dir;
  // Lay out the complete capture once to know where its chunks lie.
  auto full = WriteCapture(dir.Path() + "/full.qzv", o, 4);
  ASSERT_TRUE(full);
  const auto& v = full->Video();
  const auto& a = full->Audio();
  struct Case {
    const char* name;
    // The cut is the length of the file that remains. In an audio chunk 16 bytes of chunk header
    // and 16 of audio header come first, so position + 40 leaves 8 bytes of samples. Losing one
    // byte of the last video frame is enough to drop it.
    std::uint64_t cut;
    std::size_t wholeVideo, wholeAudio;
  } cases[] = {
      {"inside the first video frame", v[0].pos + 20, 0, 0},
      {"right after video frame 1", v[1].pos + v[1].size, 2, 1},
      {"inside the header of audio frame 1 (8 bytes of it)", a[1].pos + 16 + 8, 2, 1},
      {"inside the samples of audio frame 1", a[1].pos + 40, 2, 1},
      {"inside the chunk header after audio frame 2", a[2].pos + a[2].size + 10, 3, 3},
      {"inside the last video frame", v[3].pos + v[3].size - 1, 3, 3},
      {"inside the position table", a[3].pos + a[3].size + 30, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzvwriter::Options torn = o;
    torn.tornAt = c.cut;
    const std::string path = dir.Path() + "/torn.qzv";
    auto w = WriteCapture(path, torn, 4);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->Torn());
    const Bytes b = qzvtest::ReadWholeFile(path);
    ASSERT_EQ(b.size(), c.cut);
    // Sizes and counts are filled in only when a capture is completed, so a reader of a torn file
    // finds zeros and has to scan for the frames.
    EXPECT_EQ(U64At(b, 8), 0u) << "root size never patched";
    EXPECT_EQ(U64At(b, 40 + 16), 0u) << "header video count never patched";
    EXPECT_EQ(U64At(b, w->FramesListPos() + 8), 0u) << "frames list size never patched";

    // Opened for writing because the repair appends the table through this same handle.
    qzvtest::FileHandle f = qzvtest::FileHandle::Open(path, true);
    ASSERT_TRUE(f.Valid());
    Table scanned(CQZVFrameTable::Build(f.Get(), nullptr));
    // Without one whole video frame the scan gives no table at all, so there is nothing to repair
    // or read back.
    if (c.wholeVideo == 0) {
      EXPECT_FALSE(scanned);
      continue;
    }
    ASSERT_TRUE(scanned);
    // Compared with the complete capture, so the positions and sizes found must be the original
    // ones and not merely consistent with each other.
    ExpectTableIs(*scanned, *full, c.wholeVideo, c.wholeAudio);
    // Must come before Read, which looks for the entry list that this call writes. In the last row
    // a piece of the old position table is still in the file, and the result must be the same.
    ASSERT_EQ(scanned->AppendFrameTableToFile(f.Get(), 0), S_OK);
    Table read(CQZVFrameTable::Read(f.Get(), 6, c.wholeVideo, c.wholeAudio));
    ASSERT_TRUE(read) << "the repaired file's entry list";
    ExpectTableIs(*read, *full, c.wholeVideo, c.wholeAudio);
  }
}

TEST(QzvWriter, RefusesWhatNoFileCanHold) {
  qzvtest::TempDir dir;
  const std::string path = dir.Path() + "/refused.qzv";
  std::string error;
  struct Case {
    const char* name;
    // The rows build their options in lambdas called on the spot, so each starts from the defaults
    // and changes only the fields it is about. 0x18 sets the bits 0x8 and 0x10 at once, where only
    // one of them may be set.
    qzvwriter::Options options;
  } badOptions[] = {
      {"width 0", [] { qzvwriter::Options o; o.width = 0; return o; }()},
      {"frame rate 0", [] { qzvwriter::Options o; o.frameRate = 0; return o; }()},
      {"a field flag that is none of the two", [] { qzvwriter::Options o; o.fieldFlag = 0x18; return o; }()},
      {"audio without channels", [] { qzvwriter::Options o; o.audio = qzvwriter::AudioFormat{48000, 0, 16}; return o; }()},
      {"a record ID of 7 characters", [] { qzvwriter::Options o; o.records = {{"QZJVCO6", Bytes(24)}}; return o; }()},
      {"a QZRVPI64 record with another mask than the frames'", [] {
         qzvwriter::Options o;
         o.mask = 0x01020304u;
         o.records = {{"QZRVPI64", Bytes(24)}};
         return o;
       }()},
      {"a QZRVPI64 record with a mask and frames without", [] {
         qzvwriter::Options o;
         Bytes r(24);
         // Byte 16 is where the record's mask begins, so this record announces the mask 1 for
         // frames stored without one.
         r[16] = 1;
         o.records = {{"QZRVPI64", r}};
         return o;
       }()},
  };
  for (const Case& c : badOptions) {
    SCOPED_TRACE(c.name);
    // Cleared so that a message left from the previous row, which names the same path, cannot
    // satisfy the check.
    error.clear();
    EXPECT_FALSE(qzvwriter::QzvWriter::Create(path, c.options, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  EXPECT_FALSE(qzvwriter::QzvWriter::Create(dir.Path() + "/no/such/folder/x.qzv", {}, error));
  EXPECT_NE(error.find("no/such/folder/x.qzv"), std::string::npos) << error;

  qzvwriter::Options o;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  ASSERT_TRUE(w) << error;
  const Bytes one = Pattern(10, 0);
  // A refused Finish does not close the writer: the same object takes a frame and finishes at the
  // end of this test.
  EXPECT_FALSE(w->Finish(error)) << "no video frame yet";
  EXPECT_NE(error.find("video frame"), std::string::npos) << error;
  EXPECT_FALSE(w->AddVideoFrame({}, error)) << "empty picture";
  EXPECT_FALSE(w->AddVideoFields(one, one, error)) << "fields in a frame-coded file";
  EXPECT_FALSE(w->AddAudioFrame(one, 3, error)) << "3 stereo samples are 12 bytes, not 10";
  // None of the refused calls may leave an entry behind, or the tables would list frames that are
  // not in the file.
  EXPECT_TRUE(w->Video().empty());
  EXPECT_TRUE(w->Audio().empty());
  // These ten bytes have no JPEG end marker, so the writer takes pictures without one. The file
  // also finishes with an audio format set and no audio frame added.
  EXPECT_TRUE(w->AddVideoFrame(one, error)) << error;
  EXPECT_TRUE(w->Finish(error)) << error;
}

}  // namespace
