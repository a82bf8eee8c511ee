// The media engine's arithmetic that decides an output's stream facts (frame rates and sample
// aspects as fractions), the WAV header that `export --audio` writes in front of the samples, and
// the Y4M reader of `make --from-y4m` on streams cut short.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "media.h"
#include "support/QzvFileBuilder.h"

namespace {

TEST(MediaRatios, ExactRatioFindsTheSmallestFractionOrRefuses) {
  struct Case {
    const char* name;
    double value;
    bool ok;
    long long num, den;
  };
  const Case cases[] = {
      {"whole rate", 25.0, true, 25, 1},
      {"half frames", 12.5, true, 25, 2},
      {"picture aspect 4:3", 4.0 / 3.0, true, 4, 3},
      {"below one", 1.0 / 7.0, true, 1, 7},
      {"zero is no ratio", 0.0, false, 0, 0},
      {"negative is no ratio", -25.0, false, 0, 0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
      {"above a million", 2e6, false, 0, 0},
      {"needs a denominator above 10000", 1.0 + 1.0 / 20011.0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long long num = -1, den = -1;
    EXPECT_EQ(qzvtool::ExactRatio(c.value, num, den), c.ok);
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(den, c.den);
  }
}

TEST(MediaRatios, SampleAspectIsReducedAndUnknownIsZero) {
  struct Case {
    const char* name;
    double aspect;
    int width, height;
    bool ok;
    long long num, den;
  };
  const Case cases[] = {
      {"PAL 16:9", 16.0 / 9.0, 720, 576, true, 64, 45},
      {"NTSC 4:3", 4.0 / 3.0, 720, 480, true, 8, 9},
      {"square pixels", 4.0 / 3.0, 640, 480, true, 1, 1},
      {"unknown aspect", 0.0, 720, 576, false, 0, 0},
      {"no width", 16.0 / 9.0, 0, 576, false, 0, 0},
      {"negative height", 16.0 / 9.0, 720, -1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long long num = -1, den = -1;
    EXPECT_EQ(qzvtool::SampleAspect(c.aspect, c.width, c.height, num, den), c.ok);
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(den, c.den);
  }
}

std::uint32_t U32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

TEST(MediaWav, HeaderCountsTheDataAndRefusesMoreThanARiffHolds) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::tmpfile());
  ASSERT_TRUE(file);
  // 24-bit stereo at 48 kHz: 6 bytes a sample frame.
  ASSERT_TRUE(qzvtool::WriteWavHeader(file.get(), 2, 48000, 24, 600));
  ASSERT_EQ(std::ftell(file.get()), 44);
  std::rewind(file.get());
  unsigned char h[44] = {};
  ASSERT_EQ(std::fread(h, 1, sizeof h, file.get()), sizeof h);
  EXPECT_EQ(std::memcmp(h, "RIFF", 4), 0);
  EXPECT_EQ(U32(h + 4), 36u + 600u);
  EXPECT_EQ(std::memcmp(h + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(U32(h + 16), 16u);
  EXPECT_EQ(U16(h + 20), 1u);  // PCM
  EXPECT_EQ(U16(h + 22), 2u);
  EXPECT_EQ(U32(h + 24), 48000u);
  EXPECT_EQ(U32(h + 28), 48000u * 6u);
  EXPECT_EQ(U16(h + 32), 6u);
  EXPECT_EQ(U16(h + 34), 24u);
  EXPECT_EQ(std::memcmp(h + 36, "data", 4), 0);
  EXPECT_EQ(U32(h + 40), 600u);

  // The RIFF size field must hold 36 + the data: one byte more than fits is refused, unwritten.
  std::unique_ptr<std::FILE, Closer> big(std::tmpfile());
  ASSERT_TRUE(big);
  EXPECT_TRUE(qzvtool::WriteWavHeader(big.get(), 1, 8000, 8, 0xFFFFFFFFull - 36));
  EXPECT_FALSE(qzvtool::WriteWavHeader(big.get(), 1, 8000, 8, 0xFFFFFFFFull - 35));
  EXPECT_EQ(std::ftell(big.get()), 44);
}

// A frame is read whole or not at all, and the planes grow with the bytes read: a header that
// promises 16384 x 16384 at 4:4:4 (768 MB a frame) in a file of a few dozen bytes makes no such
// buffer. The last frame cut off in any plane is reported as such.
TEST(MediaY4m, AFrameCutShortIsReportedAndMakesNoBufferBeyondTheFile) {
  qzvtest::TempDir dir;
  const struct Case {
    const char* name;
    std::string text;
    int whole;  // frames read before the cut
  } cases[] = {
      {"two whole 4:2:0 frames", "YUV4MPEG2 W4 H2 F25:1 C420\nFRAME\n" + std::string(12, 'a') + "FRAME\n" + std::string(12, 'b'), 2},
      {"cut in the second frame's V plane", "YUV4MPEG2 W4 H2 F25:1 C420\nFRAME\n" + std::string(12, 'a') + "FRAME\n" + std::string(11, 'b'), 1},
      {"cut in the luma of a huge picture", "YUV4MPEG2 W16384 H16384 F25:1 C444\nFRAME\n" + std::string(40, 'c'), 0},
      {"mono: the luma alone, chroma grey", "YUV4MPEG2 W3 H1 F25:1 Cmono\nFRAME\n" + std::string(3, 'd'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("in.y4m", qzvtest::Bytes(c.text.begin(), c.text.end()));
    qzvtool::Y4mReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    qzvtool::YuvImage frame;
    int frames = 0;
    while (reader.ReadFrame(frame, error)) {
      ++frames;
      EXPECT_EQ(frame.y.size(), static_cast<std::size_t>(reader.Width()) * reader.Height());
      if (c.text.find("Cmono") != std::string::npos) EXPECT_EQ(frame.u, std::vector<std::uint8_t>(frame.u.size(), 128));
    }
    EXPECT_EQ(frames, c.whole);
    if (c.whole == 2 || c.text.find("Cmono") != std::string::npos) {
      EXPECT_EQ(error, "") << "the end of the file after a whole frame";
    } else {
      EXPECT_NE(error.find("the last frame is cut off"), std::string::npos) << error;
      EXPECT_LE(frame.y.capacity() + frame.u.capacity() + frame.v.capacity(), 2 * c.text.size() + (std::size_t{1} << 20))
          << "no buffer of the promised size";
    }
  }
}

}  // namespace
