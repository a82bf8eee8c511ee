// Time, rate and aspect arithmetic of the demuxer: pure functions, no GStreamer, no plug-in (the
// reader's own time and rate rules are the host kit's, toolkit/stream_time.h).
// Times are nanoseconds; a frame rate is num/den frames per second.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>

#include "stream_time.h"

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

// The frame rate as a fraction (qzvtime::RateFraction); {0, 1} for a rate that is not positive.
inline Rate RateOf(double fps) {
  std::int64_t n = 0, d = 1;
  if (!qzvtime::RateFraction(fps, n, d)) return {0, 1};
  return {static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(d)};
}

// The exact sample (pixel) aspect of a picture aspect at width x height; 1:1 when the aspect is
// unknown (0), has no exact fraction or does not fit an int.
inline void SampleAspect(double pictureAspect, std::int64_t width, std::int64_t height, int& num, int& den) {
  std::int64_t n = 0, d = 0;
  num = den = 1;
  if (qzvtime::SampleAspect(pictureAspect, width, height, n, d) && n > 0 && d > 0 && n <= INT32_MAX && d <= INT32_MAX) {
    num = static_cast<int>(n);
    den = static_cast<int>(d);
  }
}

using qzvtime::FrameTimeMs;
using qzvtime::FramesFromDuration;

}  // namespace qzvgst
