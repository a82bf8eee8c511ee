// qzv as a process on parts of a capture and at the edges of its formats: --start and --duration
// of export and sheet, 4:4:4 pictures from the decoder's own planes, WAV headers beyond stereo
// 16-bit, and the rates and aspects make takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "e2e/QzvRun.h"
#include "support/JpegEncode.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 96, kHeight = 64, kFrames = 50;
constexpr std::uint32_t kSamplesPerFrame = 48000 / 25;

bool HaveCodecModule() {
  std::error_code ec;
  return std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.so", ec) || std::filesystem::exists(QZV_BIN_DIR "/QZJPEG_x64.dll", ec);
}

// A JPEG of a noisy picture, different for every seed.
Bytes NoisyJpeg(int seed, int subsampling) {
  std::string error;
  Bytes out = qzvtest::NoisyJpegPicture(kWidth, kHeight, seed, subsampling, &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// 50 frames at 25 fps, and audio of exactly 1920 samples a frame whose bytes tell their place.
struct Capture {
  std::string path;
  std::vector<Bytes> jpegs;
  Bytes pcm;                         // every audio byte in order
  std::vector<std::uint64_t> chunks;  // where each video frame's chunk begins
};

Capture WriteCapture(const qzvtest::TempDir& dir, const std::string& name, int subsampling, std::uint16_t channels = 2,
                     std::uint16_t bits = 16) {
  Capture c;
  c.path = dir.Path() + "/" + name;
  qzvwriter::Options o;
  o.width = kWidth;
  o.height = kHeight;
  o.colorFormat = subsampling == TJSAMP_420 ? qzvwriter::kColorYV12 : subsampling == TJSAMP_422 ? 0x36315659u : 0x34325659u;
  o.audio = qzvwriter::AudioFormat{48000, channels, bits};
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(c.path, o, error);
  EXPECT_TRUE(w) << error;
  if (!w) return c;
  const std::size_t frameBytes = kSamplesPerFrame * channels * (bits / 8u);
  for (int n = 0; n < kFrames; ++n) {
    c.jpegs.push_back(NoisyJpeg(n, subsampling));
    EXPECT_TRUE(w->AddVideoFrame(c.jpegs.back(), error)) << error;
    Bytes pcm(frameBytes);
    for (std::size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<std::uint8_t>((c.pcm.size() + k) * 7 / 3);
    EXPECT_TRUE(w->AddAudioFrame(pcm, kSamplesPerFrame, error)) << error;
    c.pcm.insert(c.pcm.end(), pcm.begin(), pcm.end());
  }
  EXPECT_TRUE(w->Finish(error)) << error;
  for (const auto& v : w->Video()) c.chunks.push_back(v.pos);
  return c;
}

// The header line and the frames (all planes) of a Y4M file of 4:2:0 or 4:4:4 pictures.
struct Y4m {
  std::string header;
  std::vector<Bytes> frames;
};

Y4m ReadY4m(const Bytes& b) {
  Y4m y;
  const auto nl = std::find(b.begin(), b.end(), '\n');
  y.header.assign(b.begin(), nl);
  const std::size_t luma = static_cast<std::size_t>(kWidth) * kHeight;
  const std::size_t size = Contains(y.header, " C444") ? 3 * luma : luma * 3 / 2;
  for (std::size_t at = static_cast<std::size_t>(nl - b.begin()) + 1;
       at + 6 + size <= b.size() && std::memcmp(&b[at], "FRAME\n", 6) == 0; at += 6 + size) {
    y.frames.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at + 6), b.begin() + static_cast<std::ptrdiff_t>(at + 6 + size));
  }
  return y;
}

// --start and --duration: export writes the frames of the part, read straight from the first
// one, and exactly the audio samples of those frames; the same part in both.
TEST(QzvRanges, ExportWritesThePartsFramesAndExactlyTheirSamples) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  const Capture cap = WriteCapture(dir, "c.qzv", TJSAMP_420);
  const ToolRun whole = RunQzv("export " + Q(cap.path) + " --video -");
  ASSERT_EQ(whole.status, 0) << whole.err;
  const Y4m all = ReadY4m(whole.raw);
  ASSERT_EQ(all.frames.size(), static_cast<std::size_t>(kFrames));
  const struct Case {
    const char* name;
    std::string range;
    int first, count;  // the frames of the part
  } cases[] = {
      {"seconds inside frames: the frame shown at the start and each begun before the end", "--start 0.5 --duration 0.3", 12, 8},
      {"HH:MM:SS.fff on a frame edge", "--start 00:00:00.480 --duration 0.32", 12, 8},
      {"the last frame", "--start 1.99", 49, 1},
      {"milliseconds, a duration below a frame: one frame", "--start 1500ms --duration 1ms", 37, 1},
      {"a duration alone: from the first frame", "--duration 0.1", 0, 3},
      {"a duration past the end: to the last frame", "--start 1.5 --duration 99", 37, 13},
      {"a start past the end", "--start 1:01.5 --duration 1", 0, 0},
      {"MM:SS", "--start 0:01", 25, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun video = RunQzv("export " + Q(cap.path) + " " + c.range + " --video -");
    const ToolRun audio = RunQzv("export " + Q(cap.path) + " " + c.range + " --audio -");
    if (c.count == 0) {
      EXPECT_EQ(video.status, 1);
      EXPECT_EQ(audio.status, 1);
      EXPECT_TRUE(Contains(video.err, ": past the end; the stream has frames 0 to 49 and lasts 2000 ms\n")) << video.err;
      EXPECT_TRUE(video.raw.empty() && audio.raw.empty()) << "nothing written";
      continue;
    }
    ASSERT_EQ(video.status, 0) << video.err;
    const Y4m part = ReadY4m(video.raw);
    EXPECT_EQ(part.header, all.header);
    ASSERT_EQ(part.frames.size(), static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) EXPECT_TRUE(part.frames[i] == all.frames[c.first + i]) << "frame " << c.first + i;
    EXPECT_TRUE(Contains(video.err, ": " + std::to_string(c.count) + " frames (frames " + std::to_string(c.first) + " to " +
                                        std::to_string(c.first + c.count - 1) + " from " + std::to_string(c.first * 40) + " ms, "))
        << video.err;
    ASSERT_EQ(audio.status, 0) << audio.err;
    ASSERT_GE(audio.raw.size(), 44u);
    const std::size_t from = static_cast<std::size_t>(c.first) * kSamplesPerFrame * 4;
    const Bytes want(cap.pcm.begin() + static_cast<std::ptrdiff_t>(from),
                     cap.pcm.begin() + static_cast<std::ptrdiff_t>(from + static_cast<std::size_t>(c.count) * kSamplesPerFrame * 4));
    EXPECT_TRUE(Bytes(audio.raw.begin() + 44, audio.raw.end()) == want) << "the samples of frames " << c.first << " on";
  }
  // A TIME of the wrong form is a usage error, before anything is made.
  const struct Bad {
    std::string args;
    const char* err;
  } bad[] = {
      {"--start 1:x", "--start 1:x: give seconds (12.5, 90), [HH:]MM:SS[.fff] (1:02.5, 00:01:02.500) or a unit (1500ms)"},
      {"--start 0:75", "--start 0:75: give seconds"},            // seconds above 59 after minutes
      {"--duration 0", "--duration 0: a duration must be longer than 0"},
      {"--start=-1", "--start -1: give seconds"},                 // negative
      {"--duration 00:00:01:05", "--duration 00:00:01:05: give seconds"},  // frames are not a time here
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args);
    for (const char* out : {" --video ", " --audio "}) {
      const std::string target = dir.Path() + "/bad.out";
      const ToolRun r = RunQzv("export " + Q(cap.path) + " " + b.args + out + Q(target));
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(Contains(r.err, "qzv: " + cap.path + ": " + b.err)) << r.err;
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// A part goes straight to its first frame: a damaged frame before it is never read, so the part
// exports whole while the whole stream stops at that frame.
TEST(QzvRanges, APartAfterADamagedFrameNeverReadsIt) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  const Capture cap = WriteCapture(dir, "c.qzv", TJSAMP_420);
  // Frame 3's chunk header overwritten: its table entry still points at it.
  Bytes b = qzvtest::ReadWholeFile(cap.path);
  ASSERT_EQ(cap.chunks.size(), static_cast<std::size_t>(kFrames));
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(cap.chunks[3]), 8, static_cast<std::uint8_t>('.'));
  dir.Write("c.qzv", b);
  const ToolRun whole = RunQzv("export " + Q(cap.path) + " --video " + Q(dir.Path() + "/whole.y4m"));
  EXPECT_EQ(whole.status, 1);
  EXPECT_TRUE(Contains(whole.err, ": frame 3 (at 120 ms, byte offset ")) << whole.err;
  for (const std::string& args : {"export " + Q(cap.path) + " --start 0.16 --video -", "export " + Q(cap.path) + " --start 0.16 --audio -",
                                  "sheet " + Q(cap.path) + " --start 0.16 --count 4 -o -"}) {
    SCOPED_TRACE(args);
    const ToolRun part = RunQzv(args);
    if (Contains(part.err, "cannot write PNG")) continue;
    EXPECT_EQ(part.status, 0) << part.err;
    EXPECT_FALSE(Contains(part.err, "damaged")) << part.err;
  }
}

// sheet --start/--duration: the pictures are spread over the part only, its first and last frame
// included; the frames before it are not asked for.
TEST(QzvRanges, SheetSpreadsItsPicturesOverThePart) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  const Capture cap = WriteCapture(dir, "c.qzv", TJSAMP_420);
  const ToolRun part = RunQzv("sheet " + Q(cap.path) + " --start 1.2 --duration 0.4 --count 3 -o -");
  if (Contains(part.err, "cannot write PNG")) GTEST_SKIP() << "this build of qzv has no PNG writer";
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(Contains(part.err, ": a sheet of 3 frames (frames 30 to 39 from 1200 ms, ")) << part.err;
  // The same part spelt another way gives the same sheet; the whole stream another one.
  const ToolRun again = RunQzv("sheet " + Q(cap.path) + " --start 00:00:01.200 --duration 400ms --count 3 -o -");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.raw == part.raw);
  const ToolRun whole = RunQzv("sheet " + Q(cap.path) + " --count 3 -o -");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_FALSE(whole.raw == part.raw);
  const ToolRun past = RunQzv("sheet " + Q(cap.path) + " --start 2 -o " + Q(dir.Path() + "/s.png"));
  EXPECT_EQ(past.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/s.png"));
}

// A 4:4:4 capture exports as C444 from the decoder's own Y, Cb and Cr planes, exactly as
// TurboJPEG decodes them to planes: no trip through RGB on the way.
TEST(QzvRanges, A444CaptureExportsTheDecodersPlanes) {
  if (!HaveCodecModule()) GTEST_SKIP() << "no JPEG codec module in this build";
  qzvtest::TempDir dir;
  const Capture cap = WriteCapture(dir, "c444.qzv", TJSAMP_444);
  const ToolRun r = RunQzv("export " + Q(cap.path) + " --duration 0.12 --video -");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, ", yv24) written to standard output")) << r.err;
  const Y4m y = ReadY4m(r.raw);
  EXPECT_EQ(y.header, "YUV4MPEG2 W96 H64 F25:1 Ip A1:1 C444 XCOLORRANGE=FULL");
  ASSERT_EQ(y.frames.size(), 3u);
  for (std::size_t n = 0; n < y.frames.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes planes(static_cast<std::size_t>(kWidth) * kHeight * 3);
    tjhandle tj = tjInitDecompress();
    ASSERT_EQ(tjDecompressToYUV2(tj, cap.jpegs[n].data(), static_cast<unsigned long>(cap.jpegs[n].size()), planes.data(),
                                 kWidth, 1, kHeight, 0),
              0);
    tjDestroy(tj);
    EXPECT_TRUE(y.frames[n] == planes) << "Y, Cb, Cr as decoded";
  }
  // Through RGB, as --format rgb24 still goes, the planes are not the decoder's.
  const ToolRun rgb = RunQzv("export " + Q(cap.path) + " --duration 0.04 --format rgb24 --video -");
  ASSERT_EQ(rgb.status, 0) << rgb.err;
  EXPECT_FALSE(ReadY4m(rgb.raw).frames.at(0) == y.frames[0]);
  // A 4:2:0 capture has no YV24 frames to give.
  const Capture c420 = WriteCapture(dir, "c420.qzv", TJSAMP_420);
  const ToolRun refused = RunQzv("export " + Q(c420.path) + " --format yv24 --video " + Q(dir.Path() + "/x.y4m"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "the plug-in does not deliver this file's frames in that colour format")) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/x.y4m"));
}

std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The WAV of more than two channels or more than 16 bits is WAVE_FORMAT_EXTENSIBLE with the
// valid bits and the channel mask; the samples are the capture's, byte for byte.
TEST(QzvRanges, WavBeyondStereo16BitIsExtensible) {
  qzvtest::TempDir dir;
  const struct Case {
    std::uint16_t channels, bits;
    std::uint16_t tag;
    std::uint32_t mask;
  } cases[] = {{2, 16, 1, 0}, {1, 24, 0xFFFE, 0x4}, {2, 24, 0xFFFE, 0x3}, {6, 16, 0xFFFE, 0x3F}, {8, 24, 0xFFFE, 0x63F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bit");
    const Capture cap = WriteCapture(dir, "a" + std::to_string(c.channels) + "_" + std::to_string(c.bits) + ".qzv", TJSAMP_420,
                                     c.channels, c.bits);
    const ToolRun r = RunQzv("export " + Q(cap.path) + " --audio -");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t header = c.tag == 1 ? 44 : 68;
    ASSERT_EQ(r.raw.size(), header + cap.pcm.size());
    const std::uint8_t* h = r.raw.data();
    EXPECT_EQ(U16(h + 20), c.tag);
    EXPECT_EQ(U16(h + 22), c.channels);
    EXPECT_EQ(U16(h + 32), c.channels * c.bits / 8);
    if (c.tag != 1) {
      EXPECT_EQ(U16(h + 38), c.bits);
      EXPECT_EQ(U32(h + 40), c.mask);
    }
    EXPECT_EQ(std::memcmp(h + header - 8, "data", 4), 0);
    EXPECT_EQ(U32(h + header - 4), cap.pcm.size());
    EXPECT_TRUE(Bytes(r.raw.begin() + static_cast<std::ptrdiff_t>(header), r.raw.end()) == cap.pcm);
  }
}

// make --fps takes a rate as a number, a fraction or a name, and --aspect a display aspect; a
// value of the wrong form is a usage error and makes nothing.
TEST(QzvRanges, MakeTakesRatesAndAspectsAsPeopleWriteThem) {
  qzvtest::TempDir dir;
  const struct Case {
    std::string args;
    int status;
    std::vector<std::string> info;  // lines of qzv info, or part of the message
  } cases[] = {
      {"--fps 30000/1001", 0, {"frame rate   29.970 fps (30000/1001)\n"}},
      {"--fps ntsc --size 720x480 --aspect 4:3", 0, {"frame rate   29.970 fps (30000/1001)\n", "pixel aspect 8:9 (picture 4:3)\n"}},
      {"--fps pal --size 720x576 --aspect 16:9", 0, {"frame rate   25.000 fps (25/1)\n", "pixel aspect 64:45 (picture 16:9)\n"}},
      {"--fps ntsc-film", 0, {"frame rate   23.976 fps (24000/1001)\n"}},
      {"--fps 50 --aspect 1.7777778 --size 720x576", 0, {"frame rate   50.000 fps (50/1)\n", "pixel aspect 64:45 (picture 16:9)\n"}},
      {"--fps 0", 2, {"--fps 0: give frames per second"}},
      {"--fps 1/0", 2, {"--fps 1/0: give frames per second"}},
      {"--fps fast", 2, {"--fps fast: give frames per second"}},
      {"--fps 5000", 2, {"--fps must lie above 0.001 and at most 1000"}},
      {"--aspect 16:0", 2, {"--aspect 16:0: give the display aspect"}},
      {"--aspect wide", 2, {"--aspect wide: give the display aspect"}},
      {"--size 8x8", 2, {"--size must be WxH"}},
      {"--audio 10", 2, {"--audio must be a sample rate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string file = dir.Path() + "/m.qzv";
    std::filesystem::remove(file);
    const ToolRun make = RunQzv("make " + Q(file) + " --frames 2 " + c.args);
    if (Contains(make.err, "cannot encode JPEG")) GTEST_SKIP() << "this build of qzv has no JPEG encoder";
    EXPECT_EQ(make.status, c.status) << make.err;
    if (c.status != 0) {
      EXPECT_TRUE(Contains(make.err, "qzv: " + file + ": " + c.info[0])) << make.err;
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    const ToolRun info = RunQzv("info " + Q(file));
    for (const std::string& line : c.info) EXPECT_TRUE(Contains(info.out, line)) << info.out;
  }
}

}  // namespace
