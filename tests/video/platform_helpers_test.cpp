// The shared rounding and the rectangle and timer helpers the frames build on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QzOSAL/QzRound.h"
#include "platform/qzwin.h"

namespace {

// Compares RoundToInt, the RECT functions and timeGetTime with literal expectations, so a changed
// result shows up as a wrong number. The two table-driven tests run each row under SCOPED_TRACE,
// because the rows share the same check lines and only the name tells them apart. The timer test
// reads a real clock and therefore checks a range. The tests share no state and need no order.
TEST(RoundToInt, ModesAndLimits) {
  struct Case {
    const char* name;
    // Mode 0.0 rounds down, 1.0 up, and 0.5 or an unlisted value to nearest. Rounding down
    // tolerates a tiny shortfall: 2.9999995 gives 3, not 2.
    double value, mode;
    LONG expected;
  } cases[] = {
      {"down positive", 2.7, 0.0, 2},
      {"down keeps near-integers", 2.9999995, 0.0, 3},
      {"down negative", -2.2, 0.0, -3},
      {"down negative integer stays", -2.0, 0.0, -2},
      {"up positive", 2.2, 1.0, 3},
      {"up positive integer stays", 2.0, 1.0, 2},
      {"up negative", -2.7, 1.0, -2},
      {"nearest half away from zero", 2.5, 0.5, 3},
      {"nearest negative half away from zero", -2.5, 0.5, -3},
      {"nearest below half", 1370.4, 0.5, 1370},
      {"any other mode is nearest", 2.5, 7.0, 3},
      {"at upper limit", 2147483647.0, 0.5, INT32_MAX},
      {"beyond upper limit", 1e300, 0.0, INT32_MAX},
      {"infinity", std::numeric_limits<double>::infinity(), 0.5, INT32_MAX},
      {"at lower limit", -2147483648.0, 0.5, INT32_MIN},
      {"beyond lower limit", -1e300, 1.0, INT32_MIN},
      {"just inside upper limit rounds up", 2147483646.6, 0.5, INT32_MAX},
      {"just inside lower limit rounds down", -2147483647.6, 0.5, INT32_MIN},
      {"NaN gives 0", std::nan(""), 0.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundToInt(c.value, c.mode), c.expected);
  }
}

TEST(Rect, IntersectEmptyAndOffset) {
  struct Case {
    const char* name;
    RECT a, b;
    BOOL meets;
    RECT result;
  } cases[] = {
      {"clip to frame", {-10, -10, 50, 50}, {0, 0, 720, 576}, TRUE, {0, 0, 50, 50}},
      {"inside", {1, 2, 3, 4}, {0, 0, 720, 576}, TRUE, {1, 2, 3, 4}},
      {"outside", {800, 600, 900, 700}, {0, 0, 720, 576}, FALSE, {0, 0, 0, 0}},
      {"touching edges do not meet", {720, 0, 800, 10}, {0, 0, 720, 576}, FALSE, {0, 0, 0, 0}},
      {"empty input", {5, 5, 5, 9}, {0, 0, 720, 576}, FALSE, {0, 0, 0, 0}},
      {"inverted input", {9, 9, 1, 1}, {0, 0, 720, 576}, FALSE, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with sevens so that a miss which leaves the output untouched fails against the
    // expected zero rectangle.
    RECT out{7, 7, 7, 7};
    EXPECT_EQ(IntersectRect(&out, &c.a, &c.b), c.meets);
    EXPECT_TRUE(EqualRect(&out, &c.result));
  }
  RECT r;
  ASSERT_TRUE(SetRect(&r, 1, 2, 3, 4));
  EXPECT_FALSE(IsRectEmpty(&r));
  RECT copy{};
  ASSERT_TRUE(CopyRect(&copy, &r));
  EXPECT_TRUE(EqualRect(&copy, &r));
  ASSERT_TRUE(OffsetRect(&copy, 10, -2));
  const RECT moved{11, 0, 13, 2};
  EXPECT_TRUE(EqualRect(&copy, &moved));
  ASSERT_TRUE(SetRectEmpty(&r));
  EXPECT_TRUE(IsRectEmpty(&r));
  EXPECT_TRUE(IsRectEmpty(nullptr));
  EXPECT_FALSE(IntersectRect(nullptr, &r, &r));
  EXPECT_FALSE(CopyRect(&r, nullptr));
  // Both x edges sit at the largest LONG, so adding 1 must wrap to INT32_MIN.
  RECT edge{INT32_MAX, 0, INT32_MAX, 0};
  ASSERT_TRUE(OffsetRect(&edge, 1, 0));
  EXPECT_EQ(edge.left, INT32_MIN) << "offsets wrap instead of overflowing";
}

TEST(Timer, TickIsMonotonicMilliseconds) {
  const DWORD a = timeGetTime();
  DWORD b = a;
  // The iteration cap turns a stopped clock into a failure instead of a hang. Unsigned subtraction
  // keeps the difference right when the tick wraps past 2^32 between the two readings.
  for (int i = 0; i < 100000000 && static_cast<DWORD>(b - a) < 2; ++i) b = timeGetTime();
  EXPECT_GE(static_cast<DWORD>(b - a), 2u) << "the tick advances";
  EXPECT_LT(static_cast<DWORD>(b - a), 1000u) << "in milliseconds, not coarser units";
}

}  // namespace
