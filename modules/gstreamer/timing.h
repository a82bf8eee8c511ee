// Time, rate and aspect arithmetic of the demuxer: pure functions, no GStreamer, no plug-in.
// Times are nanoseconds; a frame rate is num/den frames per second.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>

namespace qzvgst {

using u128 = unsigned __int128;
inline constexpr std::uint64_t kSecond = 1000000000ull;

// floor(a × b / c) without overflow; c > 0.
inline std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const u128 r = static_cast<u128>(a) * b / c;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(r);
}
inline std::uint64_t MulDivCeil(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const u128 r = (static_cast<u128>(a) * b + c - 1) / c;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(r);
}

struct Rate {
  std::uint64_t num = 0, den = 1;
};

// The start of frame i.
inline std::uint64_t FrameStart(std::uint64_t i, Rate r) { return MulDiv(i, kSecond * r.den, r.num); }
// The frame whose time span holds t: the last frame that starts at or before t.
inline std::uint64_t FrameAt(std::uint64_t t, Rate r) {
  std::uint64_t i = MulDiv(t, r.num, kSecond * r.den);
  // The quotient is off by at most one either way; the bounded steps also end at saturated values.
  for (int k = 0; k < 2 && i > 0 && FrameStart(i, r) > t; ++k) --i;
  for (int k = 0; k < 2 && FrameStart(i + 1, r) <= t; ++k) ++i;
  return i;
}
// The start of sample s at rate samples per second.
inline std::uint64_t SampleStart(std::uint64_t s, std::uint64_t rate) { return MulDiv(s, kSecond, rate); }
// The first sample that starts at or after t.
inline std::uint64_t FirstSampleFrom(std::uint64_t t, std::uint64_t rate) { return MulDivCeil(t, rate, kSecond); }
// The first sample of frame i's time span: the samples of frame i are [FrameSample(i), FrameSample(i + 1)).
inline std::uint64_t FrameSample(std::uint64_t i, Rate r, std::uint64_t rate) { return MulDiv(i, rate * r.den, r.num); }
// The end of the audio chunk that starts at sample s: the next frame boundary after s.
inline std::uint64_t ChunkEnd(std::uint64_t s, Rate r, std::uint64_t rate) {
  std::uint64_t k = MulDiv(s, r.num, rate * r.den);
  for (int n = 0; n < 4 && FrameSample(k + 1, r, rate) <= s; ++n) ++k;
  return FrameSample(k + 1, r, rate);
}

// The nearest fraction with a denominator up to 10000 within a millionth of value (continued
// fraction convergents); false when there is none.
inline bool ExactRatio(double value, std::int64_t& num, std::int64_t& den) {
  num = den = 0;
  if (!(value > 0) || value > 1e6) return false;
  std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = value;
  for (int i = 0; i < 40; ++i) {
    const double a = std::floor(x);
    const auto ai = static_cast<std::int64_t>(a);
    const std::int64_t p2 = ai * p1 + p0, q2 = ai * q1 + q0;
    if (q2 > 10000) break;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    if (std::fabs(static_cast<double>(p1) / static_cast<double>(q1) - value) <= value * 1e-6) {
      num = p1;
      den = q1;
      return num > 0;
    }
    if (x - a < 1e-12) break;
    x = 1.0 / (x - a);
  }
  return false;
}

// The frame rate as a fraction: the NTSC family exactly (30000/1001), others as the nearest small
// fraction, else in thousandths. {0, 1} for a rate that is not positive.
inline Rate RateOf(double fps) {
  if (!(fps > 0) || fps > 1e6) return {0, 1};
  const double ntsc = fps * 1.001;
  std::int64_t n = 0, d = 0;
  if (std::fabs(ntsc - std::round(ntsc)) < 1e-6 && std::fabs(fps - std::round(fps)) > 1e-6) {
    n = std::llround(ntsc) * 1000;
    d = 1001;
  } else if (!ExactRatio(fps, n, d)) {
    n = std::llround(fps * 1000.0);
    d = 1000;
  }
  const std::int64_t g = std::gcd(n, d);
  return {static_cast<std::uint64_t>(n / g), static_cast<std::uint64_t>(d / g)};
}

// The exact sample (pixel) aspect of a picture aspect at width × height; 1:1 when the aspect is
// unknown (0) or has no exact fraction.
inline void SampleAspect(double pictureAspect, std::int64_t width, std::int64_t height, int& num, int& den) {
  std::int64_t pn = 0, pd = 0;
  num = den = 1;
  if (width <= 0 || height <= 0 || !ExactRatio(pictureAspect, pn, pd)) return;
  std::int64_t n = pn * height, d = pd * width;
  const std::int64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  if (n > 0 && d > 0 && n <= INT32_MAX && d <= INT32_MAX) {
    num = static_cast<int>(n);
    den = static_cast<int>(d);
  }
}

// The millisecond time the plug-in maps to frame index (it truncates ms × fps / 1000).
inline std::int64_t FrameTimeMs(std::int64_t index, double fps) {
  auto ms = static_cast<std::int64_t>(std::ceil(static_cast<double>(index) * 1000.0 / fps));
  while (ms > 0 && static_cast<std::int64_t>(static_cast<double>(ms - 1) * fps / 1000.0) >= index) --ms;
  while (static_cast<std::int64_t>(static_cast<double>(ms) * fps / 1000.0) < index) ++ms;
  return ms;
}

// The frame count behind the plug-in's duration, which is trunc(frames / fps × 1000) ms.
inline std::int64_t FramesFromDuration(std::int64_t durationMs, double fps) {
  if (!(fps > 0) || durationMs <= 0) return 0;
  const auto guess = static_cast<std::int64_t>(std::floor(static_cast<double>(durationMs) * fps / 1000.0));
  for (std::int64_t n = guess > 0 ? guess - 1 : 0; n <= guess + 2; ++n) {
    if (static_cast<std::int64_t>(static_cast<double>(n) / fps * 1000.0) == durationMs) return n;
  }
  return guess;
}

}  // namespace qzvgst
