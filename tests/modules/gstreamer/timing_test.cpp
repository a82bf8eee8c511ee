// The demuxer's time arithmetic: frame and sample positions survive the round trip through
// nanoseconds at every rate, and the rates and aspects come out as exact fractions.
#include <gtest/gtest.h>

#include "timing.h"

namespace {

using namespace qzvgst;

TEST(Timing, FramesAndSamplesRoundTripThroughTime) {
  struct Case {
    const char* name;
    Rate rate;
    std::uint64_t sampleRate;
  } cases[] = {
      {"25 fps, 48 kHz", {25, 1}, 48000},
      {"NTSC 30000/1001, 44.1 kHz (frame starts are not whole nanoseconds)", {30000, 1001}, 44100},
      {"24000/1001, 48 kHz", {24000, 1001}, 48000},
      {"60 fps, 8 kHz", {60, 1}, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t samples = 0;
    for (std::uint64_t i = 0; i < 3000; ++i) {
      const std::uint64_t t = FrameStart(i, c.rate);
      ASSERT_EQ(FrameAt(t, c.rate), i);
      ASSERT_EQ(FrameAt(FrameStart(i + 1, c.rate) - 1, c.rate), i) << "the last nanosecond of frame " << i;
      // The audio chunks are the frames' spans: they follow each other without gap or overlap.
      const std::uint64_t s = FrameSample(i, c.rate, c.sampleRate);
      ASSERT_EQ(s, samples);
      samples = ChunkEnd(s, c.rate, c.sampleRate);
      ASSERT_GT(samples, s);
      ASSERT_EQ(FirstSampleFrom(SampleStart(s, c.sampleRate), c.sampleRate), s);
    }
  }
}

TEST(Timing, PluginMillisecondsMapToTheFrame) {
  // The plug-in truncates ms × fps / 1000; the time asked for frame i must land on frame i.
  for (double fps : {25.0, 29.97002997, 23.976023976, 50.0, 59.94005994, 12.5}) {
    SCOPED_TRACE(fps);
    for (std::int64_t i = 0; i < 5000; ++i) {
      ASSERT_EQ(static_cast<std::int64_t>(static_cast<double>(FrameTimeMs(i, fps)) * fps / 1000.0), i);
      const std::int64_t durationMs = static_cast<std::int64_t>(static_cast<double>(i) / fps * 1000.0);
      if (i > 0) {
        ASSERT_EQ(FramesFromDuration(durationMs, fps), i);
      }
    }
  }
}

TEST(Timing, RatesAndAspectsAreExactFractions) {
  struct RateCase {
    double fps;
    std::uint64_t num, den;
  } rates[] = {{25.0, 25, 1}, {29.97002997, 30000, 1001}, {59.94005994, 60000, 1001}, {12.5, 25, 2}, {0.0, 0, 1}, {-5.0, 0, 1}};
  for (const RateCase& r : rates) {
    SCOPED_TRACE(r.fps);
    EXPECT_EQ(RateOf(r.fps).num, r.num);
    EXPECT_EQ(RateOf(r.fps).den, r.den);
  }
  struct AspectCase {
    const char* name;
    double aspect;
    int width, height, num, den;
  } aspects[] = {
      {"PAL 16:9", 16.0 / 9.0, 720, 576, 64, 45},
      {"PAL 4:3", 4.0 / 3.0, 720, 576, 16, 15},
      {"square pixels", 320.0 / 240.0, 320, 240, 1, 1},
      {"unknown aspect (0) is square", 0.0, 720, 576, 1, 1},
      {"no size", 16.0 / 9.0, 0, 576, 1, 1},
  };
  for (const AspectCase& a : aspects) {
    SCOPED_TRACE(a.name);
    int num = 0, den = 0;
    SampleAspect(a.aspect, a.width, a.height, num, den);
    EXPECT_EQ(num, a.num);
    EXPECT_EQ(den, a.den);
  }
}

}  // namespace
