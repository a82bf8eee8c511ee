// The command line's times, frame rates and aspects (toolkit/time_range.h), and the whole frames
// and audio samples a range covers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "time_range.h"

namespace {

// Checks the path from command-line text to media positions: text becomes microseconds, an exact
// rate fraction or an aspect, and a range plus a rate becomes a half-open span of frames, whose
// numbers map to audio samples. The tests call each step separately with literal values, so an
// error in parsing cannot hide one in the frame arithmetic. They share no state and can run in any
// order, and a trace in each loop names the row that failed.
TEST(TimeRange, TimesAreReadAsFfmpegReadsThemAndAnythingElseIsRefused) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t us;
    const char* why;
  } cases[] = {
      {"12.5", true, 12500000, "seconds with a fraction"},
      {"90", true, 90000000, "whole seconds, also beyond a minute"},
      {"0", true, 0, ""},
      {"0.0000015", true, 1, "digits below a microsecond are cut"},
      {"1500ms", true, 1500000, "milliseconds"},
      {"2.5ms", true, 2500, ""},
      {"250us", true, 250, "microseconds"},
      {"3s", true, 3000000, "a seconds suffix"},
      {"1:02.5", true, 62500000, "MM:SS.fff"},
      {"00:01:02.500", true, 62500000, "HH:MM:SS.fff"},
      {"1:00:00", true, 3600000000, "an hour"},
      {"100:00", true, 6000000000, "minutes beyond an hour in the first part"},
      {"99999999999999", true, qzvtime::kLongestTimeUs, "a huge time is read as the longest"},
      {"", false, 0, "nothing"},
      {"-1", false, 0, "negative"},
      {"1.", false, 0, "a dot without digits"},
      {"1:60", false, 0, "60 seconds after a minute part"},
      {"1:60:00", false, 0, "60 minutes after an hour part"},
      {"1:2:3:4", false, 0, "four parts (frames are not a time here)"},
      {"1.5us", false, 0, "below a microsecond"},
      {"1h", false, 0, "an unknown unit"},
      {"1:x", false, 0, "no number"},
      {"1e3", false, 0, "no exponents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " (" + c.why + ")");
    // No row expects -7, so a parser that reports success without storing a result fails even on
    // the row for "0". After a refusal the output is not looked at.
    std::int64_t us = -7;
    EXPECT_EQ(qzvtime::ParseTimeUs(c.text, us), c.ok);
    if (c.ok) {
      EXPECT_EQ(us, c.us);
    }
  }
}

TEST(TimeRange, RatesAndAspectsAreExactFractions) {
  struct Rate {
    const char* text;
    bool ok;
    std::int64_t num, den;
  } rates[] = {
      {"25", true, 25, 1},          {"29.97", true, 2997, 100},   {"30000/1001", true, 30000, 1001},
      {"ntsc", true, 30000, 1001},  {"pal", true, 25, 1},         {"film", true, 24, 1},
      {"ntsc-film", true, 24000, 1001}, {"29.97002997", true, 2997002997, 100000000}, {"12.50", true, 25, 2},
      {"0", false, 0, 0},           {"1/0", false, 0, 0},         {"0/5", false, 0, 0},
      {"-25", false, 0, 0},         {"25fps", false, 0, 0},       {"NTSC", false, 0, 0},
      {"1.0000000001", false, 0, 0},  // more digits than a rate needs
  };
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.text);
    std::int64_t num = 0, den = 0;
    EXPECT_EQ(qzvtime::ParseRate(r.text, num, den), r.ok);
    if (r.ok) {
      // Both fractions are scaled to billionths of a frame per second, so the parser may return a
      // rate reduced or not: 1250/100 and 25/2 both give 12500000000. The largest product here,
      // 2997002997 x 1000000000, still fits in 64 signed bits.
      EXPECT_EQ(num * 1000000000 / den, r.num * 1000000000 / r.den) << num << "/" << den;
    }
  }
  struct Aspect {
    const char* text;
    bool ok;
    double value;
  } aspects[] = {
      {"16:9", true, 16.0 / 9.0}, {"4:3", true, 4.0 / 3.0}, {"16/9", true, 16.0 / 9.0}, {"1.7777778", true, 1.7777778},
      {"2.35", true, 2.35},       {"16:0", false, 0},       {"0:9", false, 0},          {"16:", false, 0},
      {"wide", false, 0},         {"pal", false, 0},        {"-1.5", false, 0},
  };
  for (const Aspect& a : aspects) {
    SCOPED_TRACE(a.text);
    double value = -1;
    EXPECT_EQ(qzvtime::ParseAspect(a.text, value), a.ok);
    if (a.ok) {
      // Aspects are floating-point quotients, so a difference of a few last-place units is
      // accepted, unlike the integer rates above.
      EXPECT_DOUBLE_EQ(value, a.value);
    }
  }
}

// The first frame is rounded down and the end, which is exclusive, is rounded up. At 25 fps,
// 500000 us is position 12.5 and gives first 12; adding 300000 us reaches position 20 exactly, so
// the end is 20. One microsecond of duration reaches 12.500025, which rounds up to 13 and keeps
// one frame. A duration of -1 runs to the last frame, and the end is capped at the frame count.
TEST(TimeRange, ARangeCoversTheWholeFramesItTouchesAndTheirSamples) {
  struct Case {
    const char* name;
    std::int64_t startUs, durationUs, num, den, frames;
    bool ok;
    std::int64_t first, end;
  } cases[] = {
      {"no range: every frame", 0, -1, 25, 1, 50, true, 0, 50},
      {"inside a frame: the frame shown then, and every frame begun before the end", 500000, 300000, 25, 1, 50, true, 12, 20},
      {"on frame edges", 480000, 320000, 25, 1, 50, true, 12, 20},
      {"a duration shorter than a frame: one frame", 500000, 1, 25, 1, 50, true, 12, 13},
      {"past the end of the stream: to the last frame", 1000000, 99000000, 25, 1, 50, true, 25, 50},
      {"the last frame", 1999999, -1, 25, 1, 50, true, 49, 50},
      {"at the end: no frame is shown there", 2000000, -1, 25, 1, 50, false, 0, 0},
      {"NTSC: 1.001 s is frame 30 exactly", 1001000, 1001000, 30000, 1001, 100, true, 30, 60},
      {"NTSC: just before", 1000999, -1, 30000, 1001, 100, true, 29, 100},
      {"the longest start at a high rate does not overflow", qzvtime::kLongestTimeUs, -1, 240000, 1001, 1000, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzvtime::FrameSpan span;
    EXPECT_EQ(qzvtime::SpanOfRange(c.startUs, c.durationUs, c.num, c.den, c.frames, span), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(span.first, c.first);
    EXPECT_EQ(span.end, c.end);
  }
  // The audio of frame n begins at floor(n x rate / fps): 1601.6 samples a frame at NTSC and 48 kHz.
  EXPECT_EQ(qzvtime::SampleOfFrame(0, 48000, 30000, 1001), 0);
  EXPECT_EQ(qzvtime::SampleOfFrame(1, 48000, 30000, 1001), 1601);
  // Five frames are 5 x 1601.6 = 8008 samples exactly. Adding up a truncated 1601 per frame would
  // give 8005, and the audio would drift further with every frame.
  EXPECT_EQ(qzvtime::SampleOfFrame(5, 48000, 30000, 1001), 8008);
  EXPECT_EQ(qzvtime::SampleOfFrame(30000, 48000, 30000, 1001), 48048000);
  EXPECT_EQ(qzvtime::SampleOfFrame(12, 48000, 25, 1), 23040);
}

}  // namespace
