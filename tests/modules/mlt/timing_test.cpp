// The MLT producer's rate arithmetic: which capture frame and which samples an MLT frame stands for.
#include <gtest/gtest.h>

#include "timing.h"

namespace {

using qzvmlt::Ratio;

// RateRatio and SampleAspect turn doubles back into fractions. A double can't hold 30000/1001
// exactly, so the conversion has to find the intended fraction and not merely a close one; 0 and
// negative rates come back as 0/0.
TEST(MltTiming, RatesAndAspectsAsFractions) {
  const struct {
    double value;
    Ratio want;
    const char* why;
  } cases[] = {
      {25.0, {25, 1}, "a whole rate"},
      {30000.0 / 1001.0, {30000, 1001}, "NTSC, as the reader gives it in a double"},
      {29.97, {2997, 100}, "a rounded rate stays what it says"},
      {1.7777778, {16, 9}, "a picture aspect written to seven places"},
      {0.0, {0, 0}, "no rate"},
      {-25.0, {0, 0}, "a negative rate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Ratio r = qzvmlt::RateRatio(c.value);
    EXPECT_EQ(r.num, c.want.num);
    EXPECT_EQ(r.den, c.want.den);
  }
  // 8002/267 lies within a millionth of 30000/1001 too: a rate takes the broadcast fraction.
  EXPECT_EQ(qzvmlt::ExactRatio(1.7777778).den, 9);
  // The pixel shape is the picture aspect divided by the frame's shape: 16/9 over 720/576 = 5/4
  // gives 64/45.
  const Ratio pal = qzvmlt::SampleAspect(1.7777778, 720, 576);
  EXPECT_EQ(pal.num, 64);
  EXPECT_EQ(pal.den, 45);
  // An aspect of 0 means unknown and falls back to square pixels, 1/1, where an unknown rate gives
  // 0/0.
  const Ratio unknown = qzvmlt::SampleAspect(0.0, 720, 576);
  EXPECT_EQ(unknown.num, 1);
  EXPECT_EQ(unknown.den, 1);
}

TEST(MltTiming, SourceFrameAndLength) {
  const Ratio r25{25, 1}, r50{50, 1}, r30{30, 1}, ntsc{30000, 1001}, r30k{30, 1};
  const struct {
    Ratio profile, capture;
    std::int64_t frames, position, frame, length;
    const char* why;
  } cases[] = {
      {r25, r25, 50, 49, 49, 50, "equal rates: frame n is frame n"},
      {r50, r25, 50, 3, 1, 100, "a 50 fps profile shows each 25 fps frame twice"},
      {r25, r30, 30, 24, 28, 25, "30 fps into 25: frame 24 starts at 0.96 s, inside frame 28"},
      {r25, r30, 31, 25, 30, 26, "the last MLT frame begins before the capture ends"},
      {ntsc, r30k, 300, 299, 299, 300, "NTSC profile against 30 fps: 299 * 1.001 / 30 s is inside frame 299"},
      {r30k, ntsc, 300, 299, 298, 301, "30 fps profile against NTSC: a last frame beyond the capture's end"},
      {r25, r25, 10, 40, 9, 10, "past the end: the last frame"},
      {r25, r25, 10, -3, 0, 10, "before the start: frame 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The start time of the MLT frame is scaled to the capture's rate and rounded down, then kept
    // within the capture's frames: 24 / 25 s * 30 = 28.8 gives frame 28.
    EXPECT_EQ(qzvmlt::SourceFrame(c.position, c.profile, c.capture, c.frames), c.frame);
    // The length rounds up, so a partly covered last frame still counts: 31 * 25 / 30 = 25.83
    // gives 26.
    EXPECT_EQ(qzvmlt::ProfileLength(c.frames, c.profile, c.capture), c.length);
  }
}

TEST(MltTiming, AudioSpansTileTheStream) {
  // Every MLT frame takes floor((n + 1) * rate / fps) - floor(n * rate / fps) samples: the
  // spans follow each other without gap or overlap, so 30000 NTSC frames at 48 kHz are 48048000
  // samples exactly (1601.6 a frame).
  const Ratio ntsc{30000, 1001};
  std::int64_t total = 0;
  for (std::int64_t n = 0; n < 30000; ++n) {
    const std::int64_t count = qzvmlt::FirstSample(n + 1, 48000, ntsc) - qzvmlt::FirstSample(n, 48000, ntsc);
    // With 1601.6 samples a frame, the floors can only differ by 1601 or 1602. The sum alone would
    // not show a wrong boundary, since the inner ones cancel out.
    ASSERT_TRUE(count == 1601 || count == 1602) << "frame " << n << ": " << count;
    total += count;
  }
  EXPECT_EQ(total, 48048000);
  EXPECT_EQ(qzvmlt::FirstSample(25, 48000, Ratio{25, 1}), 48000);
}

TEST(MltTiming, FrameTimeRoundTripsThroughTheReadersTruncation) {
  for (const double fps : {25.0, 30000.0 / 1001.0, 24.0, 59.94, 7.5}) {
    SCOPED_TRACE(fps);
    for (std::int64_t i = 0; i < 2000; ++i) {
      // FrameTime must round up: frame 1 at 30000/1001 starts at 33.37 ms, and 33 ms would
      // truncate back to frame 0, while 34 ms gives 1.019 and so frame 1.
      const std::int64_t ms = qzvmlt::FrameTime(i, fps);
      ASSERT_EQ(static_cast<std::int64_t>(static_cast<double>(ms) * fps / 1000.0), i) << "frame " << i;
    }
    // The duration is cut to whole milliseconds first, so the count has to be rounded: at 24 fps
    // 1234 frames become 51416 ms, which is 1233.98 frames.
    EXPECT_EQ(qzvmlt::FramesFromDuration(static_cast<std::int64_t>(1234 / fps * 1000.0), fps), 1234);
  }
}

}  // namespace
