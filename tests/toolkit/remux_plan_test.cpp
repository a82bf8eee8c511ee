// What remux writes in which order (qzvremux::MakePlan), and how make --from finds where one JPEG
// picture of a packet ends (qzvremux::JpegPictureEnd). Neither needs libavformat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "make_from.h"
#include "remux.h"
#include "salvage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

qzvsalvage::Frame Video(std::uint64_t pos) { return qzvsalvage::Frame{true, false, pos, 100, 0, 100}; }
qzvsalvage::Frame Audio(std::uint64_t pos) { return qzvsalvage::Frame{false, false, pos, 40, 6, 40}; }

// Video chunks at 1000, 2000, 3000 with audio behind each; an entry list as given.
qzvsalvage::ScanResult Scanned(std::vector<qzvsalvage::TableEntry> table) {
  qzvsalvage::ScanResult r;
  for (std::uint64_t p : {1000, 2000, 3000}) {
    r.frames.push_back(Video(p));
    r.frames.push_back(Audio(p + 500));
  }
  r.table = std::move(table);
  return r;
}

TEST(RemuxPlan, DroppedEntriesAreGapsInTheIndexes) {
  // Entry 2 repeats entry 1 and entry 4 has size 0: both are frames the capture did not record.
  const qzvsalvage::ScanResult r = Scanned({{1000, 116}, {2000, 116}, {2000, 116}, {3000, 116}, {3000, 0}});
  qzvremux::Plan plan;
  std::string error;
  ASSERT_TRUE(qzvremux::MakePlan(r, true, plan, error)) << error;
  EXPECT_EQ(plan.frames, 5);
  EXPECT_EQ(plan.dropped, 2);
  EXPECT_EQ(plan.videoPackets, 3);
  EXPECT_EQ(plan.audioPackets, 3);
  std::vector<std::int64_t> indexes;
  std::vector<std::uint64_t> order;
  for (const qzvremux::Step& s : plan.steps) {
    order.push_back(s.frame->pos);
    if (s.frame->video) indexes.push_back(s.index);
  }
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1000, 1500, 2000, 2500, 3000, 3500})) << "file order, audio between";
}

// A part of the capture: the frames of the part, and the audio frames holding its samples.
TEST(RemuxPlan, ACutKeepsTheFramesOfThePartAndTheAudioThatOverlapsIt) {
  // Five frames, entry 2 dropped; each audio frame holds 6 samples and starts 6 after the one
  // before, from sample 100 (the first audio frame's first sample is the audio's time 0).
  qzvsalvage::ScanResult r;
  for (std::uint64_t k = 0; k < 4; ++k) {
    r.frames.push_back(Video(1000 * (k + 1)));
    qzvsalvage::Frame a = Audio(1000 * (k + 1) + 500);
    a.start = 100 + 6 * k;
    r.frames.push_back(a);
  }
  r.table = {{1000, 116}, {2000, 116}, {2000, 116}, {3000, 116}, {4000, 116}};
  struct Case {
    const char* name;
    std::int64_t first, end;
    std::uint64_t firstSample, endSample;
    std::vector<std::uint64_t> kept;  // positions, in file order
    std::int64_t dropped;
  } cases[] = {
      {"the whole capture", 0, 5, 0, UINT64_MAX, {1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500}, 1},
      {"from the dropped frame: audio of a frame begun before the part", 2, 4, 9, 18, {2500, 3000, 3500}, 1},
      {"one frame, samples on frame edges", 3, 4, 12, 18, {3000, 3500}, 0},
      {"the last frame, audio to its end", 4, 5, 24, UINT64_MAX, {4000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzvremux::Plan plan;
    std::string error;
    ASSERT_TRUE(qzvremux::MakePlan(r, true, plan, error)) << error;
    qzvremux::CutPlan(plan, c.first, c.end, c.firstSample, c.endSample);
    std::vector<std::uint64_t> kept;
    std::int64_t video = 0, audio = 0;
    for (const qzvremux::Step& s : plan.steps) {
      kept.push_back(s.frame->pos);
      (s.frame->video ? video : audio)++;
      if (s.frame->video) {
        EXPECT_TRUE(s.index >= c.first && s.index < c.end) << s.index;
      }
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(plan.frames, c.end - c.first);
    EXPECT_EQ(plan.dropped, c.dropped);
    EXPECT_EQ(plan.videoPackets, video);
    EXPECT_EQ(plan.audioPackets, audio);
    EXPECT_TRUE(plan.cut);
    EXPECT_EQ(plan.firstFrame, c.first);
    EXPECT_EQ(plan.audioBase, 100u) << "the whole capture's first audio sample, also when its frame is cut away";
  }
}

TEST(RemuxPlan, WithoutAStoredTableEveryWholeFrameInFileOrder) {
  qzvsalvage::ScanResult r = Scanned({{3000, 116}});  // a table that would name one frame only
  r.frames.insert(r.frames.begin() + 2, qzvsalvage::Frame{true, true, 1200, 50, 0, 90});  // a cut picture
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored table of one frame" : "rebuilt");
    qzvremux::Plan plan;
    std::string error;
    ASSERT_TRUE(qzvremux::MakePlan(r, stored, plan, error)) << error;
    EXPECT_EQ(plan.frames, stored ? 1 : 3);
    EXPECT_EQ(plan.videoPackets, stored ? 1 : 3);
    EXPECT_EQ(plan.dropped, 0);
    for (const qzvremux::Step& s : plan.steps) EXPECT_FALSE(s.frame->partial);
  }
}

TEST(RemuxPlan, ATableThatNamesNoScannedFrameIsRefused) {
  struct Case {
    const char* why;
    std::vector<qzvsalvage::TableEntry> table;
    const char* message;
  } const cases[] = {
      {"an entry between chunks", {{1000, 116}, {2500, 116}}, "entry 1 names no whole video frame (at 2500)"},
      {"one frame twice, apart", {{1000, 116}, {2000, 116}, {1000, 116}}, "entry 2 names the frame at 1000 a second time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    qzvremux::Plan plan;
    std::string error;
    EXPECT_FALSE(qzvremux::MakePlan(Scanned(c.table), true, plan, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(RemuxPlan, ContainerByName) {
  qzvremux::Container c{};
  EXPECT_TRUE(qzvremux::ContainerFor("-", c) && c == qzvremux::Container::Mkv);
  EXPECT_TRUE(qzvremux::ContainerFor("a/B.MOV", c) && c == qzvremux::Container::Mov);
  EXPECT_TRUE(qzvremux::ContainerFor("x.avi", c) && c == qzvremux::Container::Avi);
  for (const char* bad : {"x.mp4", ".mkv", "mkv", "x.mkv.qzv"}) EXPECT_FALSE(qzvremux::ContainerFor(bad, c)) << bad;
}

// SOI, a fill byte, a baseline SOF (height, luma sampling), a scan whose data holds a stuffed
// 0xFF00 and a restart marker, EOI.
Bytes Picture(int height, std::uint8_t sampling) {
  return {0xFF, 0xD8, 0xFF, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, static_cast<std::uint8_t>(height), 0x00, 0x40, 0x03, 0x01,
          sampling, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x04, 0x01, 0x00, 0x12, 0xFF,
          0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xD9};
}

TEST(JpegPictureEnd, FindsTheEndOfTheFirstPictureAndItsShape) {
  const Bytes a = Picture(32, 0x22), b = Picture(16, 0x21);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  int height = 0;
  qzvjpeg::Sampling sampling;
  EXPECT_EQ(qzvremux::JpegPictureEnd(both.data(), both.size(), &height, &sampling), a.size());
  EXPECT_EQ(height, 32);
  EXPECT_EQ(sampling.components, 3);
  EXPECT_EQ(qzvjpeg::ChromaName(sampling), "4:2:0");
  EXPECT_EQ(qzvremux::JpegPictureEnd(both.data() + a.size(), b.size(), &height, &sampling), b.size());
  EXPECT_EQ(qzvjpeg::ChromaName(sampling), "4:2:2");

  struct Bad {
    const char* why;
    Bytes bytes;
  };
  Bytes cut = a;
  cut.resize(a.size() - 1);
  Bytes longSegment = a;
  longSegment[6] = 0x7F;  // the SOF claims more bytes than the picture has
  Bytes noMarker = a;
  noMarker[2] = 0x00;
  for (const Bad& c : {Bad{"cut before EOI", cut}, Bad{"a segment past the end", longSegment},
                       Bad{"no marker after SOI", noMarker}, Bad{"no SOI", Bytes(a.begin() + 2, a.end())}}) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(qzvremux::JpegPictureEnd(c.bytes.data(), c.bytes.size()), 0u);
  }
}

// The chroma by the ratio of the luma to the chroma factors, as the decoder takes it.
TEST(JpegSampling, ChromaIsTheRatioOfTheFactors) {
  const struct {
    const char* name;
    qzvjpeg::Sampling s;
    const char* chroma;  // ChromaName
    const char* text;    // ChromaText, as info prints it
  } cases[] = {
      {"plain 4:2:0", {3, {2, 1, 1}, {2, 1, 1}}, "4:2:0", "4:2:0"},
      {"plain 4:2:2", {3, {2, 1, 1}, {1, 1, 1}}, "4:2:2", "4:2:2"},
      {"plain 4:4:4", {3, {1, 1, 1}, {1, 1, 1}}, "4:4:4", "4:4:4"},
      {"ffmpeg's 4:2:2: chroma 1x2 under luma 2x2", {3, {2, 1, 1}, {2, 2, 2}}, "4:2:2", "4:2:2 (Y 2x2, Cb 1x2, Cr 1x2)"},
      {"ffmpeg's 4:4:4: all 1x2", {3, {1, 1, 1}, {2, 2, 2}}, "4:4:4", "4:4:4 (Y 1x2, Cb 1x2, Cr 1x2)"},
      {"4:2:0 at twice the factors", {3, {4, 2, 2}, {4, 2, 2}}, "4:2:0", "4:2:0 (Y 4x4, Cb 2x2, Cr 2x2)"},
      {"4:1:1", {3, {4, 1, 1}, {1, 1, 1}}, "4:1:1", "4:1:1"},
      {"4:4:0", {3, {1, 1, 1}, {2, 1, 1}}, "4:4:0", "4:4:0"},
      {"grey", {1, {1}, {1}}, "gray", "gray"},
      {"Cb and Cr differ: no name", {3, {2, 2, 1}, {2, 1, 1}}, "", "Y 2x2, Cb 2x1, Cr 1x1"},
      {"luma no whole multiple of chroma: no name", {3, {3, 2, 2}, {1, 1, 1}}, "", "Y 3x1, Cb 2x1, Cr 2x1"},
      {"chroma above luma: no name", {3, {1, 2, 2}, {1, 1, 1}}, "", "Y 1x1, Cb 2x1, Cr 2x1"},
      {"a zero factor: no name", {3, {2, 0, 0}, {2, 1, 1}}, "", "Y 2x2, Cb 0x1, Cr 0x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qzvjpeg::ChromaName(c.s), c.chroma);
    EXPECT_EQ(qzvjpeg::ChromaText(c.s), c.text);
  }
}

}  // namespace
