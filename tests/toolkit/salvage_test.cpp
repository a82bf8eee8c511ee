// qzv salvage's scan and writer (toolkit/salvage.h) on a small capture with audio, damaged in the
// ways disks and interrupted captures damage files: each damage must give back exactly the
// frames it leaves whole, byte for byte, in a new file whose frame table the system reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QzvWriter.h"
#include "salvage.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;

struct TableDeleter {
  void operator()(CQZVFrameTable* t) const { CQZVFrameTable::DestroyAndFree(t); }
};
using Table = std::unique_ptr<CQZVFrameTable, TableDeleter>;

constexpr int kFrames = 24;
constexpr std::uint32_t kSamples = 1920;  // 48 kHz at 25 fps

// A stand-in for a JPEG picture: SOI, a baseline SOF with the picture size, a scan header, data
// bytes that are never 0x00 or 0xFF, EOI.
Bytes Picture(int index, std::size_t dataSize, int width, int height) {
  Bytes p = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<std::uint8_t>(height >> 8),
             static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
             0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x02};
  for (std::size_t i = 0; i < dataSize; ++i) p.push_back(static_cast<std::uint8_t>(1 + (index * 31 + i * 7) % 254));
  p.push_back(0xFF);
  p.push_back(0xD9);
  return p;
}

Bytes Samples(int index) {
  Bytes s(kSamples * 4);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(index * 13 + i * 3);
  return s;
}

struct Capture {
  std::vector<Bytes> pictures;  // as given to the writer (field-coded: field A, field B)
  std::vector<Bytes> fieldsB;
  std::vector<qzvwriter::VideoEntry> video;
  std::vector<qzvwriter::AudioEntry> audio;
  Bytes file;
};

// kFrames frames of 3 to 6 KB, each followed by its 1920 samples of audio.
Capture Write(const std::string& path, const qzvwriter::Options& o) {
  Capture c;
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  EXPECT_TRUE(w) << error;
  for (int i = 0; i < kFrames; ++i) {
    const std::size_t size = 3000 + (i * 977) % 3000;
    if (o.fieldFlag) {
      c.pictures.push_back(Picture(i, size / 2, o.width, o.height / 2));
      c.fieldsB.push_back(Picture(i + 100, size / 2 + 1, o.width, o.height / 2));
      EXPECT_TRUE(w->AddVideoFields(c.pictures.back(), c.fieldsB.back(), error)) << error;
    } else {
      c.pictures.push_back(Picture(i, size, o.width, o.height));
      EXPECT_TRUE(w->AddVideoFrame(c.pictures.back(), error)) << error;
    }
    EXPECT_TRUE(w->AddAudioFrame(Samples(i), kSamples, error)) << error;
  }
  EXPECT_TRUE(w->Finish(error)) << error;
  c.video = w->Video();
  c.audio = w->Audio();
  c.file = qzvtest::ReadWholeFile(path);
  return c;
}

qzvwriter::Options CaptureOptions() {
  qzvwriter::Options o;
  o.width = 320;
  o.height = 240;
  o.frameRate = 25.0;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  return o;
}

std::vector<int> AllBut(std::set<int> lost) {
  std::vector<int> v;
  for (int i = 0; i < kFrames; ++i) {
    if (!lost.count(i)) v.push_back(i);
  }
  return v;
}

constexpr int kDropped = -1;  // in a list of expected video frames: a dropped-frame entry
constexpr int kSilence = -1;  // in a list of expected audio frames: a frame of silence

// Every frame, the lost ones as dropped-frame entries (those in front of the first kept frame
// follow it).
std::vector<int> InPlace(std::set<int> lost) {
  std::vector<int> v;
  int held = 0;
  for (int i = 0; i < kFrames; ++i) {
    if (!lost.count(i)) {
      v.push_back(i);
      for (; held > 0; --held) v.push_back(kDropped);
    } else if (v.empty()) {
      ++held;
    } else {
      v.push_back(kDropped);
    }
  }
  return v;
}

// Every audio frame, those lost between kept ones as silence (lost ones at the end are gone).
std::vector<int> SilenceFor(std::set<int> lost) {
  std::vector<int> v;
  int last = kFrames - 1;
  while (last >= 0 && lost.count(last)) --last;
  for (int i = 0; i <= last; ++i) v.push_back(lost.count(i) ? kSilence : i);
  return v;
}

// The frames whose chunks lie wholly outside [begin, end).
std::vector<int> Outside(const Capture& c, bool video, std::uint64_t begin, std::uint64_t end) {
  std::vector<int> v;
  for (int i = 0; i < kFrames; ++i) {
    const std::uint64_t pos = video ? c.video[i].pos : c.audio[i].pos;
    const std::uint64_t size = video ? c.video[i].size : c.audio[i].size;
    if (pos + size <= begin || pos >= end) v.push_back(i);
  }
  return v;
}

std::uint64_t U64At(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, &b[at], 8);
  return v;
}

Bytes PayloadOf(const Bytes& file, std::uint64_t pos, std::uint32_t size) {
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos + 16), file.begin() + static_cast<std::ptrdiff_t>(pos + size));
}

// NEW holds exactly the expected frames, in order: its frame table reads back with the system's
// code, every picture is the original one (unmasked with NEW's own mask), a dropped-frame entry
// repeats the one before it, every audio frame has the original samples and follows the one
// before it.
void ExpectRecovered(const std::string& path, const Capture& c, const qzvwriter::Options& o,
                     const std::vector<int>& video, const std::vector<int>& audio, const Bytes* partial = nullptr) {
  const Bytes b = qzvtest::ReadWholeFile(path);
  ASSERT_FALSE(b.empty());
  qzvtest::FileHandle f = qzvtest::FileHandle::Open(path);
  const std::size_t nVideo = video.size() + (partial ? 1 : 0);
  Table t(CQZVFrameTable::Read(f.Get(), 6, nVideo, audio.size()));
  ASSERT_TRUE(t) << "the new file's frame table does not read";
  EXPECT_TRUE(SUCCEEDED(t->Check()));
  ASSERT_EQ(t->ft_nVideoFrames, nVideo);
  ASSERT_EQ(t->ft_nAudioFrames, audio.size());
  for (std::size_t i = 0; i < nVideo; ++i) {
    Bytes got = PayloadOf(b, t->ft_pvfte[i].ui64Pos, t->ft_pvfte[i].sztSize);
    if (o.mask) qzvwriter::MaskPayload(got, *o.mask);
    if (i == video.size()) {
      EXPECT_EQ(got, *partial) << "the partial picture";
      continue;
    }
    const int k = video[i];
    if (k == kDropped) {
      ASSERT_GT(i, 0u);
      const std::uint64_t pos = t->ft_pvfte[i].ui64Pos, before = t->ft_pvfte[i - 1].ui64Pos;
      const std::uint64_t size = t->ft_pvfte[i].sztSize, sizeBefore = t->ft_pvfte[i - 1].sztSize;
      EXPECT_EQ(pos, before) << "video " << i << " is no dropped frame";
      EXPECT_EQ(size, sizeBefore) << "video " << i << " is no dropped frame";
      continue;
    }
    const Bytes want = o.fieldFlag ? qzvwriter::FieldPayload(c.pictures[k], c.fieldsB[k]) : c.pictures[k];
    EXPECT_EQ(got, want) << "video " << i << " is not frame " << k;
  }
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const Bytes got = PayloadOf(b, t->ft_pafte[i].ui64Pos, t->ft_pafte[i].sztSize);
    ASSERT_EQ(got.size(), 16 + kSamples * 4u);
    const Bytes want = audio[i] == kSilence ? Bytes(kSamples * 4, 0) : Samples(audio[i]);
    EXPECT_EQ(Bytes(got.begin() + 16, got.end()), want) << "audio " << i << " is not frame " << audio[i];
    EXPECT_EQ(std::uint64_t{t->ft_pafte[i].ui64StartSample}, next);
    next += kSamples;
  }
  // The header counts are the true ones.
  ASSERT_EQ(std::memcmp(&b[24], "QZJVH264", 8), 0);
  EXPECT_EQ(U64At(b, 40 + 16), nVideo);
  EXPECT_EQ(U64At(b, 40 + 72), audio.size());
}

struct Damage {
  const char* name;
  qzvwriter::Options options;
  // Damages the file bytes; gives the frames that must come back.
  std::function<void(const Capture&, Bytes&, std::vector<int>& video, std::vector<int>& audio)> apply;
  std::optional<qzvsalvage::Reason> reason;  // of the one skipped range (none: no range is skipped)
  std::uint64_t lost = 0;    // video frames the report counts as lost
  std::uint64_t mended = 0;  // frames kept although their chunk header was damaged
};

// Masked, with the further header records a capture component writes (not interpreted by the
// system; the mask record carries more than its mask).
qzvwriter::Options Masked() {
  qzvwriter::Options o = CaptureOptions();
  o.mask = 0xA5C3961Eu;
  Bytes co(24), pd(20), pi(24);
  for (std::size_t i = 0; i < 24; ++i) co[i] = static_cast<std::uint8_t>(0x30 + i), pi[i] = static_cast<std::uint8_t>(0x90 + i);
  for (std::size_t i = 0; i < 20; ++i) pd[i] = static_cast<std::uint8_t>(0x60 + i);
  for (int i = 0; i < 4; ++i) pi[16 + i] = static_cast<std::uint8_t>(*o.mask >> (8 * i));
  o.records = {{"QZJVCO64", co}, {"QZJVPD64", pd}, {"QZRVPI64", pi}};
  return o;
}
qzvwriter::Options Fields() {
  qzvwriter::Options o = CaptureOptions();
  o.fieldFlag = qzvwriter::kFlagFieldsFirst;
  return o;
}

// The end of the frames list (where the tables begin).
std::uint64_t ListEnd(const Capture& c) { return c.audio.back().pos + c.audio.back().size; }

TEST(Salvage, EachDamageGivesBackExactlyItsWholeFrames) {
  using R = qzvsalvage::Reason;
  const Damage damages[] = {
      // A chunk whose ID is a byte or two off and whose size (or size one bit off) is the distance
      // to the next good chunk is kept when its payload passes.
      {"flipped bit in a video ID", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f[c.video[5].pos + 4] ^= 0x01;
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt, 0, 1},
      {"flipped bit in an audio ID", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f[c.audio[7].pos + 6] ^= 0x10;
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt, 0, 1},
      {"flipped high bit in a video size", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f[c.video[9].pos + 8 + 5] ^= 0x01;
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt, 0, 1},
      {"flipped low bit in a video size", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f[c.video[9].pos + 8] ^= 0x04;
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt, 0, 1},
      {"flipped bit in an audio size", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f[c.audio[2].pos + 9] ^= 0x01;
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt, 0, 1},
      {"video ID and size flipped", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f[c.video[5].pos + 4] ^= 0x01;
         f[c.video[5].pos + 8 + 1] ^= 0x02;
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt, 0, 1},
      {"ID of the audio format record damaged: its fields show it whole", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         const std::uint64_t at = c.video[0].pos - 24 - 16 - 18;  // the frames list header, QZWFMT64
         ASSERT_EQ(std::memcmp(&f[at], "QZWFMT64", 8), 0);
         f[at + 3] = 'X';
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt},
      // A chunk header destroyed: its picture is counted as lost, and NEW keeps its place with a
      // dropped-frame entry (from the file's frame table, or else from the audio around it).
      {"video chunk header zeroed", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[5].pos), 16, 0);
         v = InPlace({5});
         a = AllBut({});
       },
       R::UnreadableHeader, 1},
      {"first video chunk header zeroed: the first kept picture stands in for it", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[0].pos), 16, 0);
         v = InPlace({0});
         a = AllBut({});
       },
       R::UnreadableHeader, 1},
      {"last video chunk header zeroed: the table still counts it", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[kFrames - 1].pos), 16, 0);
         v = InPlace({kFrames - 1});
         a = AllBut({});
       },
       R::UnreadableHeader, 1},
      {"video chunk header zeroed, no frame table", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f.resize(ListEnd(c));
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[5].pos), 16, 0);
         v = InPlace({5});
         a = AllBut({});
       },
       R::UnreadableHeader, 1},
      {"a video frame and its audio lost, no frame table", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f.resize(ListEnd(c));
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[8].pos), 16, 0xEE);
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.audio[8].pos), 16, 0xEE);
         v = InPlace({8});
         a = SilenceFor({8});
       },
       R::UnreadableHeader, 1},
      // The ID of a chunk the scan steps over: the bytes read as a record, and only the places
      // show that a frame was there.
      {"video ID overwritten with a table's", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         std::memcpy(&f[c.video[9].pos], "QZJVFT64", 8);
         v = InPlace({9});
         a = AllBut({});
       },
       R::RecordAmongFrames, 1},
      {"video ID overwritten with a table's, no frame table", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f.resize(ListEnd(c));
         std::memcpy(&f[c.video[9].pos], "QZJVFT64", 8);
         v = InPlace({9});
         a = AllBut({});
       },
       R::RecordAmongFrames, 1},
      {"no frame table, and start samples that do not follow each other: no place from them", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f.resize(ListEnd(c));
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[5].pos), 16, 0);
         for (const auto& e : c.audio) {
           const std::uint64_t start = e.startSample * 4;  // bytes, not sample frames
           for (int i = 0; i < 8; ++i) f[e.pos + 16 + 4 + i] = static_cast<std::uint8_t>(start >> (8 * i));
         }
         v = AllBut({5});
         a = AllBut({});
       },
       R::UnreadableHeader, 1},
      // Without a table, a chunk lost at the end shows no place: the audio behind it is gone too.
      {"no frame table, the last video chunk header zeroed", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f.resize(ListEnd(c));
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[kFrames - 1].pos), 16, 0);
         v = AllBut({kFrames - 1});
         a = AllBut({});
       },
       R::UnreadableHeader, 1},
      {"two video IDs damaged in a row: too far off, both pictures lost", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         std::memcpy(&f[c.video[5].pos], "QZJVXX99", 8);
         std::memcpy(&f[c.audio[5].pos], "QZJVXX99", 8);
         std::memcpy(&f[c.video[6].pos], "QZJVXX99", 8);
         v = InPlace({5, 6});
         a = SilenceFor({5});
       },
       R::UnreadableHeader, 2},
      {"zeroed 64 KB across frame boundaries", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         const std::uint64_t begin = c.video[6].pos + 1000, end = begin + 65536;
         std::fill(f.begin() + static_cast<std::ptrdiff_t>(begin), f.begin() + static_cast<std::ptrdiff_t>(end), 0);
         const std::vector<int> kept = Outside(c, true, begin, end);
         std::set<int> lost;
         for (int i = 0; i < kFrames; ++i) {
           if (std::find(kept.begin(), kept.end(), i) == kept.end()) lost.insert(i);
         }
         v = InPlace(lost);
         const std::vector<int> heard = Outside(c, false, begin, end);
         std::set<int> unheard;
         for (int i = 0; i < kFrames; ++i) {
           if (std::find(heard.begin(), heard.end(), i) == heard.end()) unheard.insert(i);
         }
         a = SilenceFor(unheard);
         EXPECT_GE(lost.size(), 5u);
       },
       R::CutShort, 1},
      {"zeros preallocated after the last frame", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f.resize(ListEnd(c));
         f.resize(f.size() + 100000, 0);
         v = AllBut({});
         a = AllBut({});
       },
       R::Zeros},
      {"torn in the middle of a picture", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f.resize(c.video[20].pos + 16 + 1500);
         v = AllBut({20, 21, 22, 23});
         a = AllBut({20, 21, 22, 23});
       },
       R::CutShort, 1},
      {"garbage inserted between chunks", CaptureOptions(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         Bytes garbage(5000);
         for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 151 + 7);
         f.insert(f.begin() + static_cast<std::ptrdiff_t>(c.video[4].pos), garbage.begin(), garbage.end());
         f.resize(ListEnd(c) + garbage.size());  // the tables now point at the wrong places
         v = AllBut({});
         a = AllBut({});
       },
       R::UnreadableHeader},
      {"both video header records damaged", CaptureOptions(),
       [](const Capture&, Bytes& f, auto& v, auto& a) {
         f[24 + 2] ^= 0x40;        // "QZJVH264"
         f[24 + 128 + 3] ^= 0x02;  // "QZJVHD64"
         v = AllBut({});
         a = AllBut({});
       },
       R::UnreadableHeader},
      {"masked: flipped bit in a video ID", Masked(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         f[c.video[3].pos + 1] ^= 0x80;
         v = AllBut({});
         a = AllBut({});
       },
       std::nullopt, 0, 1},
      {"masked: video chunk header zeroed", Masked(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(c.video[3].pos), 16, 0);
         v = InPlace({3});
         a = AllBut({});
       },
       R::UnreadableHeader, 1},
      {"field-coded: a zeroed field", Fields(),
       [](const Capture& c, Bytes& f, auto& v, auto& a) {
         const std::uint64_t at = c.video[11].pos + 16 + 8 + c.pictures[11].size() - 2;  // field A's EOI
         f[at] = f[at + 1] = 0;
         v = InPlace({11});
         a = AllBut({});
       },
       R::BrokenJpeg, 1},
  };
  qzvtest::TempDir dir;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string original = dir.Path() + "/capture.qzv", damaged = dir.Path() + "/damaged.qzv",
                      out = dir.Path() + "/new.qzv";
    const Capture c = Write(original, d.options);
    Bytes bytes = c.file;
    std::vector<int> video, audio;
    d.apply(c, bytes, video, audio);
    dir.Write("damaged.qzv", bytes);

    qzvsalvage::ScanResult r;
    std::string error;
    ASSERT_TRUE(qzvsalvage::Scan(damaged, {}, r, error)) << error;
    std::string ranges;
    for (const auto& g : r.ranges) {
      ranges += std::to_string(static_cast<int>(g.kind)) + ":" + std::to_string(g.begin) + ".." +
                std::to_string(g.end) + " ";
    }
    SCOPED_TRACE(ranges);
    const auto dropped = static_cast<std::uint64_t>(std::count(video.begin(), video.end(), kDropped));
    EXPECT_EQ(r.videoKept, video.size() - dropped);
    EXPECT_EQ(r.videoDropped, dropped);
    const auto silent = static_cast<std::uint64_t>(std::count(audio.begin(), audio.end(), kSilence));
    EXPECT_EQ(r.audioKept, audio.size() - silent);
    EXPECT_EQ(r.audioSilence, silent * kSamples);
    EXPECT_EQ(r.audioSilenceFrames, silent);
    // Where the places show more lost frames than the scan found chunk headers of, they count.
    EXPECT_EQ(r.videoLost, std::max(d.lost, dropped));
    EXPECT_EQ(r.videoMended + r.audioMended, d.mended);
    EXPECT_EQ(r.videoPartial, 0u);
    std::vector<qzvsalvage::Range> skipped;
    for (const auto& g : r.ranges) {
      if (g.kind == qzvsalvage::Range::Kind::Skipped) skipped.push_back(g);
    }
    // The ranges cover the file in order.
    ASSERT_FALSE(r.ranges.empty());
    EXPECT_EQ(r.ranges.front().begin, 0u);
    EXPECT_EQ(r.ranges.back().end, bytes.size());
    for (std::size_t i = 1; i < r.ranges.size(); ++i) EXPECT_EQ(r.ranges[i].begin, r.ranges[i - 1].end);
    if (d.reason) {
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].reason, *d.reason) << qzvsalvage::ReasonText(skipped[0].reason);
    } else {
      EXPECT_TRUE(skipped.empty());
    }

    ASSERT_TRUE(qzvsalvage::Write(damaged, r, out, error)) << error;
    ExpectRecovered(out, c, d.options, video, audio);
    // Further header records come over byte for byte, once each.
    const Bytes written = qzvtest::ReadWholeFile(out);
    for (const qzvwriter::Record& rec : d.options.records) {
      SCOPED_TRACE(rec.id);
      Bytes want(rec.id.begin(), rec.id.end());
      for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(rec.data.size() >> (8 * i)));
      want.insert(want.end(), rec.data.begin(), rec.data.end());
      const auto at = std::search(written.begin(), written.end(), want.begin(), want.end());
      EXPECT_NE(at, written.end());
      EXPECT_EQ(std::search(at + 1, written.end(), rec.id.begin(), rec.id.end()), written.end()) << "twice";
    }
    // Header records: the file's own, or rebuilt with the same picture size and frame rate.
    const qzvwriter::Options o = qzvsalvage::OutputOptions(r);
    EXPECT_EQ(o.width, 320);
    EXPECT_EQ(o.height, 240);
    EXPECT_DOUBLE_EQ(o.frameRate, 25.0);
    EXPECT_EQ(o.fieldFlag, d.options.fieldFlag);
    EXPECT_EQ(qzvtest::ReadWholeFile(damaged), bytes) << "the damaged file was written";
  }
}

TEST(Salvage, KeepPartialKeepsWhatTheFileHoldsOfACutPicture) {
  qzvtest::TempDir dir;
  const std::string original = dir.Path() + "/capture.qzv", damaged = dir.Path() + "/damaged.qzv",
                    out = dir.Path() + "/new.qzv";
  struct Case {
    const char* name;
    std::size_t held;     // bytes of picture 20 the file holds (0: all of them)
    std::size_t zeros;    // zeros after them (else the file ends there)
    bool sizeDamaged;     // picture 20's size field has several bits set too many
  } cases[] = {
      {"torn", 1500, 0, false},
      {"zeroed to the end", 1500, 20000, false},
      // The file holds the picture to its EOI, but its size says more: the chunk is cut, so the
      // picture counts as partial; NEW holds it in a chunk of its own size, where it is whole.
      {"size too large, the picture whole up to the end of the file", 0, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const qzvwriter::Options o = CaptureOptions();
    const Capture c = Write(original, o);
    const std::size_t held = k.held ? k.held : c.pictures[20].size();
    Bytes bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.video[20].pos + 16 + held));
    bytes.resize(bytes.size() + k.zeros, 0);
    if (k.sizeDamaged) bytes[c.video[20].pos + 8 + 2] ^= 0x7E;
    dir.Write("damaged.qzv", bytes);
    qzvsalvage::ScanOptions so;
    so.keepPartial = true;
    qzvsalvage::ScanResult r;
    std::string error;
    ASSERT_TRUE(qzvsalvage::Scan(damaged, so, r, error)) << error;
    EXPECT_EQ(r.videoPartial, 1u);
    ASSERT_TRUE(qzvsalvage::Write(damaged, r, out, error)) << error;
    const Bytes cut(c.pictures[20].begin(), c.pictures[20].begin() + static_cast<std::ptrdiff_t>(held));
    ExpectRecovered(out, c, o, AllBut({20, 21, 22, 23}), AllBut({20, 21, 22, 23}), &cut);
    // The new file salvages again to the same frames; the partial picture stays partial unless
    // what was kept of it ends with EOI.
    qzvsalvage::ScanResult again;
    ASSERT_TRUE(qzvsalvage::Scan(out, so, again, error)) << error;
    EXPECT_EQ(again.videoKept, r.videoKept);
    EXPECT_EQ(again.videoPartial, k.held ? 1u : 0u);
    for (const auto& g : again.ranges) EXPECT_NE(g.kind, qzvsalvage::Range::Kind::Skipped);
    // Without the option the cut picture is lost.
    ASSERT_TRUE(qzvsalvage::Scan(damaged, {}, r, error)) << error;
    EXPECT_EQ(r.videoKept, 20u);
    EXPECT_EQ(r.videoPartial, 0u);
  }
}

Bytes Chunk(const char* id, const Bytes& payload, std::uint64_t size) {
  Bytes b(id, id + 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Small files of cut pictures (what the fuzzer found): the new file salvages again to the same
// frames, byte for byte.
TEST(Salvage, CutPicturesSalvageAgainToTheSameFrames) {
  Bytes fieldsHeader(72, 0);
  fieldsHeader[4] = 6;
  const double rate = 25.0;
  std::memcpy(&fieldsHeader[40], &rate, 8);
  fieldsHeader[48] = 0x40, fieldsHeader[49] = 0x01;  // 320
  fieldsHeader[52] = 0xF0;                           // 240
  fieldsHeader[64] = 0x08;                           // fields, field A first
  Bytes cut = {0xFF, 0xD8, 0xFF};
  cut.resize(27, 0x11);
  // A mask record (its mask at 16 of 24 bytes).
  auto maskRecord = [](std::uint32_t mask) {
    Bytes m(24, 0);
    for (int i = 0; i < 4; ++i) m[16 + i] = static_cast<std::uint8_t>(mask >> (8 * i));
    return Chunk("QZRVPI64", m, 24);
  };
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t partialAgain;  // partial pictures on the second pass
  } cases[] = {
      // The file holds 4 of 27 bytes, and they end with EOI: NEW holds a whole picture.
      {"a cut picture kept up to an EOI", Chunk("QZJVVF64", {0xFF, 0xD8, 0xFF, 0xD9}, 27), 0},
      // The header record behind the picture was read while the scan looked ahead, and made the
      // file field-coded: NEW split the picture into two fields that were none.
      {"a cut picture ahead of a header record that says fields", [&] {
         Bytes b = Chunk("QZJVVF64", cut, 27);
         const Bytes h = Chunk("QZJVHD64", fieldsHeader, 72);
         b.insert(b.end(), h.begin(), h.end());
         return b;
       }(),
       1},
      // A second mask record behind a picture cut short: the picture is judged and stored with
      // the first one, the one in force for it.
      {"a cut picture between two mask records", [&] {
         Bytes start = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,
                        0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
         qzvwriter::MaskPayload(start, 0x11223344u);
         Bytes b = maskRecord(0x11223344u);
         const Bytes v = Chunk("QZJVVF64", start, 1000), m = maskRecord(0x55667788u);
         b.insert(b.end(), v.begin(), v.end());
         b.insert(b.end(), m.begin(), m.end());
         return b;
       }(),
       1},
  };
  qzvtest::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string damaged = dir.Write("damaged.qzv", k.file), out = dir.Path() + "/new.qzv";
    std::remove(out.c_str());
    qzvsalvage::ScanOptions so;
    so.keepPartial = true;
    qzvsalvage::ScanResult r, again;
    std::string error;
    ASSERT_TRUE(qzvsalvage::Scan(damaged, so, r, error)) << error;
    EXPECT_EQ(r.videoKept, 1u);
    EXPECT_EQ(r.videoPartial, 1u);
    EXPECT_FALSE(r.fields);
    ASSERT_TRUE(qzvsalvage::Write(damaged, r, out, error)) << error;
    ASSERT_TRUE(qzvsalvage::Scan(out, so, again, error)) << error;
    ASSERT_EQ(again.videoKept, 1u);
    EXPECT_EQ(again.videoPartial, k.partialAgain);
    std::ifstream first(damaged, std::ios::binary), second(out, std::ios::binary);
    Bytes a, b;
    ASSERT_TRUE(qzvsalvage::ReadPayload(first, damaged, r, r.frames[0], a, error)) << error;
    ASSERT_TRUE(qzvsalvage::ReadPayload(second, out, again, again.frames[0], b, error)) << error;
    EXPECT_EQ(a, b);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xFF, 0xD8, 0xFF})) << "NEW holds no JPEG start";
  }
}

TEST(Salvage, AFileWithoutAWholePictureGivesNoNewFile) {
  qzvtest::TempDir dir;
  const Bytes noise = [] {
    Bytes b(70000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return b;
  }();
  for (const Bytes& bytes : {Bytes{}, Bytes(70000, 0), noise}) {
    const std::string damaged = dir.Write("damaged.qzv", bytes), out = dir.Path() + "/new.qzv";
    qzvsalvage::ScanResult r;
    std::string error;
    ASSERT_TRUE(qzvsalvage::Scan(damaged, {}, r, error)) << error;
    EXPECT_EQ(r.videoKept, 0u);
    EXPECT_FALSE(qzvsalvage::Write(damaged, r, out, error));
    EXPECT_NE(error.find("no whole video frame"), std::string::npos) << error;
    EXPECT_TRUE(qzvtest::ReadWholeFile(out).empty());
  }
}

}  // namespace
