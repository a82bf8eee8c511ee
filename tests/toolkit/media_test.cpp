// The media engine's arithmetic that decides an output's stream facts (frame rates and sample
// aspects as fractions), the WAV header that `export --audio` writes in front of the samples, and
// the Y4M reader of `make --from-y4m` on streams cut short.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <limits>
#include <memory>

#include "media.h"
#include "support/QzvFileBuilder.h"

namespace {

// Each row's value goes through ExactRatio together with the fraction it must give, so both the
// result and the two outputs are checked, on refusal as well.
TEST(MediaRatios, ExactRatioFindsTheSmallestFractionOrRefuses) {
  struct Case {
    const char* name;
    double value;
    bool ok;
    long long num, den;
  };
  // 4.0 / 3.0 and 1.0 / 7.0 are already rounded as doubles, so the match needs a small tolerance.
  // The last row limits it: 1 + 1/20011 lies about 0.00005 from both 1/1 and 10001/10000, and that
  // is too far to accept either.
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
    // Starting at -1 shows that a refusal writes 0/0 instead of leaving the outputs untouched.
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
  // The sample aspect is picture aspect * height / width: 16/9 * 576/720 = 64/45, 4/3 * 480/720 =
  // 8/9, and 4/3 * 480/640 = 1/1.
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

// Joining single bytes works at odd addresses and in any host byte order. The top byte is cast
// first because a value of 0x80 or more shifted by 24 would not fit the int it is promoted to.
std::uint32_t U32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

TEST(MediaWav, HeaderIsPcmUpToStereo16BitElseExtensibleWithItsChannelMask) {
  // unique_ptr skips its deleter for a null pointer, so fclose is not called when tmpfile fails.
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  struct Case {
    const char* name;
    std::uint16_t channels, bits;
    bool extensible;
    // Each bit names one speaker, so the bits set equal the channel count: 0x33 has four, 0x13F
    // seven, 0x63F eight. Nine channels get 0. For rows with a plain header the value is not
    // compared.
    std::uint32_t mask;  // of the extensible header
  } cases[] = {
      {"mono 8-bit", 1, 8, false, 0},
      {"stereo 16-bit", 2, 16, false, 0},
      {"mono 24-bit: more than 16 bits", 1, 24, true, 0x4},
      {"stereo 24-bit", 2, 24, true, 0x3},
      {"stereo 32-bit", 2, 32, true, 0x3},
      {"3 channels 16-bit: more than two", 3, 16, true, 0x7},
      {"quad", 4, 16, true, 0x33},
      {"5.0", 5, 16, true, 0x37},
      {"5.1", 6, 24, true, 0x3F},
      {"6.1", 7, 16, true, 0x13F},
      {"7.1", 8, 16, true, 0x63F},
      {"9 channels: no speakers named", 9, 16, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<std::FILE, Closer> file(std::tmpfile());
    ASSERT_TRUE(file);
    // Bytes of one sample over all channels, for example 6 * 24 / 8 = 18.
    const std::uint32_t align = c.channels * c.bits / 8u;
    ASSERT_TRUE(qzvtool::WriteWavHeader(file.get(), c.channels, 48000, c.bits, 600));
    // 44 is 12 bytes up to "WAVE", 8 + 16 for the format chunk and 8 for the data chunk header.
    // The extensible format body has 40 bytes instead of 16, which gives 68.
    const long size = c.extensible ? 68 : 44;
    ASSERT_EQ(std::ftell(file.get()), size);
    // The size computed without writing must match what was really written, or offsets derived
    // from it would be wrong.
    EXPECT_EQ(qzvtool::WavHeaderSize(c.channels, c.bits), static_cast<std::uint32_t>(size));
    // Besides going back to the start, this is the repositioning C demands between writing and
    // reading one stream.
    std::rewind(file.get());
    unsigned char h[68] = {};
    ASSERT_EQ(std::fread(h, 1, static_cast<std::size_t>(size), file.get()), static_cast<std::size_t>(size));
    EXPECT_EQ(std::memcmp(h, "RIFF", 4), 0);
    // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 + 600 = 636, or 660 for the
    // extensible form. The 600 data bytes are only announced here, not written.
    EXPECT_EQ(U32(h + 4), static_cast<std::uint32_t>(size - 8 + 600));
    EXPECT_EQ(std::memcmp(h + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(U32(h + 16), c.extensible ? 40u : 16u);
    EXPECT_EQ(U16(h + 20), c.extensible ? 0xFFFEu : 1u);
    EXPECT_EQ(U16(h + 22), c.channels);
    EXPECT_EQ(U32(h + 24), 48000u);
    EXPECT_EQ(U32(h + 28), 48000u * align);
    EXPECT_EQ(U16(h + 32), align);
    EXPECT_EQ(U16(h + 34), c.bits);
    // The data chunk follows the format body, at 12 + 8 + 16 = 36, or at 60 after the 40-byte
    // body.
    const unsigned char* data = h + 36;
    if (c.extensible) {
      // The extension length counts what follows it: 40 - 18 = 22 bytes, made up of valid bits
      // (2), mask (4) and sub-format (16).
      EXPECT_EQ(U16(h + 36), 22u);
      EXPECT_EQ(U16(h + 38), c.bits) << "valid bits";
      EXPECT_EQ(U32(h + 40), c.mask);
      const unsigned char pcm[16] = {0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
      EXPECT_EQ(std::memcmp(h + 44, pcm, 16), 0) << "the PCM sub-format";
      data = h + 60;
    }
    EXPECT_EQ(std::memcmp(data, "data", 4), 0);
    EXPECT_EQ(U32(data + 4), 600u);
  }
}

TEST(MediaWav, HeaderRefusesMoreDataThanTheRiffSizeHolds) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // The RIFF size field holds the header after it and the data: one byte more is refused, unwritten.
  for (const auto& [channels, bits, overhead] : {std::tuple<int, int, std::uint64_t>{1, 8, 36}, {6, 24, 60}}) {
    SCOPED_TRACE(channels);
    std::unique_ptr<std::FILE, Closer> big(std::tmpfile());
    ASSERT_TRUE(big);
    const auto c = static_cast<std::uint16_t>(channels), b = static_cast<std::uint16_t>(bits);
    // For mono 8-bit the overhead is 44 - 8 = 36, so 4294967259 data bytes still fit and
    // 4294967260 do not. The extensible header takes 60.
    EXPECT_FALSE(qzvtool::WriteWavHeader(big.get(), c, 8000, b, 0xFFFFFFFFull - overhead + 1));
    EXPECT_EQ(std::ftell(big.get()), 0);
    EXPECT_TRUE(qzvtool::WriteWavHeader(big.get(), c, 8000, b, 0xFFFFFFFFull - overhead));
  }
}

// A frame is read whole or not at all, and the planes grow with the bytes read: a header that
// promises 16384 x 16384 at 4:4:4 (768 MB a frame) in a file of a few dozen bytes makes no such
// buffer. The last frame cut off in any plane is reported as such.
TEST(MediaY4m, AFrameCutShortIsReportedAndMakesNoBufferBeyondTheFile) {
  qzvtest::TempDir dir;
  // A 4x2 picture in 4:2:0 has 8 luma bytes and 2 for each chroma plane, 12 in all. With 11 bytes,
  // Y and U are complete and V lacks its last byte.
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
    // Declared outside the loop so that its buffers can still be inspected after the read that
    // failed.
    qzvtool::YuvImage frame;
    int frames = 0;
    // ReadFrame returns false both at a regular end and at a cut frame; only the error text tells
    // them apart, as checked below.
    while (reader.ReadFrame(frame, error)) {
      ++frames;
      EXPECT_EQ(frame.y.size(), static_cast<std::size_t>(reader.Width()) * reader.Height());
      if (c.text.find("Cmono") != std::string::npos) {
        // Comparing with a vector of the plane's own length checks the grey value 128 but leaves
        // the plane's size open.
        EXPECT_EQ(frame.u, std::vector<std::uint8_t>(frame.u.size(), 128));
      }
    }
    EXPECT_EQ(frames, c.whole);
    if (c.whole == 2 || c.text.find("Cmono") != std::string::npos) {
      EXPECT_EQ(error, "") << "the end of the file after a whole frame";
    } else {
      EXPECT_NE(error.find("the last frame is cut off"), std::string::npos) << error;
      // Capacity is measured because it also shows memory that was reserved and never filled. The
      // bound is twice the file plus 1 MiB, far below the 805306368 bytes the huge header
      // promises.
      EXPECT_LE(frame.y.capacity() + frame.u.capacity() + frame.v.capacity(), 2 * c.text.size() + (std::size_t{1} << 20))
          << "no buffer of the promised size";
    }
  }
}

}  // namespace
