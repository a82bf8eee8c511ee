// Rate and aspect arithmetic of the MLT producer: which capture frame and which audio samples
// an MLT frame at the profile's rate stands for. Integers only, so that a frame of a 25 fps
// capture in a 25 fps profile is that frame, whatever the rounding of a double would say.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>

namespace qzvmlt {

struct Ratio {
  std::int64_t num = 0, den = 1;
  bool Valid() const { return num > 0 && den > 0; }
};

// The simplest fraction within a millionth of value (continued fraction convergents, denominators
// up to 10000): 25 -> 25/1, 29.97003 -> 30000/1001, 1.7777778 -> 16/9. Invalid for value <= 0.
inline Ratio ExactRatio(double value) {
  if (!(value > 0) || value > 1e6) return {0, 0};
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
    if (std::fabs(static_cast<double>(p1) / static_cast<double>(q1) - value) <= value * 1e-6) return {p1, q1};
    if (x - a < 1e-12) break;
    x = 1.0 / (x - a);
  }
  return {0, 0};
}

// A frame rate as a fraction: n/1 or n/1001 when the rate is one of those to a ten-millionth
// (29.97002997 is 30000/1001, not 8002/267, which is as close to a millionth), else ExactRatio.
inline Ratio RateRatio(double fps) {
  if (!(fps > 0) || fps > 1e6) return {0, 0};
  for (const std::int64_t den : {std::int64_t{1}, std::int64_t{1001}}) {
    const double num = std::round(fps * static_cast<double>(den) / (den == 1 ? 1.0 : 1000.0)) * (den == 1 ? 1.0 : 1000.0);
    if (num > 0 && std::fabs(num / static_cast<double>(den) - fps) <= fps * 1e-7) return {static_cast<std::int64_t>(num), den};
  }
  return ExactRatio(fps);
}

inline Ratio Reduced(std::int64_t num, std::int64_t den) {
  if (num <= 0 || den <= 0) return {0, 0};
  const std::int64_t g = std::gcd(num, den);
  return {num / g, den / g};
}

// The sample aspect behind a picture aspect (width / height of the whole picture): 64:45 for
// 720 x 576 at 16:9. 1:1 when the picture aspect is unknown.
inline Ratio SampleAspect(double pictureAspect, int width, int height) {
  const Ratio dar = ExactRatio(pictureAspect);
  if (!dar.Valid() || width <= 0 || height <= 0) return {1, 1};
  return Reduced(dar.num * height, dar.den * width);
}

// floor(a * b / c) for non-negative a, b and positive c, without overflow.
inline std::int64_t MulDiv(std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>(static_cast<__int128>(a) * b / c);
}

// The capture frame whose time span holds the start of MLT frame `position` (profile rate
// `profile`, capture rate `capture`), clamped to 0 .. frames - 1. Equal rates map n to n.
inline std::int64_t SourceFrame(std::int64_t position, Ratio profile, Ratio capture, std::int64_t frames) {
  if (frames <= 0) return 0;
  if (position <= 0 || !profile.Valid() || !capture.Valid()) return 0;
  // t = position * profile.den / profile.num seconds; index = floor(t * capture.num / capture.den).
  const __int128 n = static_cast<__int128>(position) * profile.den * capture.num;
  const __int128 d = static_cast<__int128>(profile.num) * capture.den;
  const __int128 index = n / d;
  return index >= frames ? frames - 1 : static_cast<std::int64_t>(index);
}

// How many MLT frames at the profile's rate the capture's frames fill: every MLT frame that
// begins before the capture ends (equal rates: the capture's frame count).
inline std::int64_t ProfileLength(std::int64_t frames, Ratio profile, Ratio capture) {
  if (frames <= 0 || !profile.Valid() || !capture.Valid()) return 0;
  // ceil(frames * capture.den * profile.num / (capture.num * profile.den))
  const __int128 n = static_cast<__int128>(frames) * capture.den * profile.num;
  const __int128 d = static_cast<__int128>(capture.num) * profile.den;
  return static_cast<std::int64_t>((n + d - 1) / d);
}

// The first audio sample of MLT frame `position` at `rate` samples a second: floor(position *
// rate / fps). Frame n holds the samples from FirstSample(n) up to FirstSample(n + 1).
inline std::int64_t FirstSample(std::int64_t position, std::int64_t rate, Ratio profile) {
  if (position <= 0 || rate <= 0 || !profile.Valid()) return 0;
  return static_cast<std::int64_t>(static_cast<__int128>(position) * rate * profile.den / profile.num);
}

// The time in milliseconds that the reader maps to frame index (it truncates ms * fps / 1000).
inline std::int64_t FrameTime(std::int64_t index, double fps) {
  if (index <= 0 || !(fps > 0)) return 0;
  auto ms = static_cast<std::int64_t>(std::ceil(static_cast<double>(index) * 1000.0 / fps));
  while (ms > 0 && static_cast<std::int64_t>(static_cast<double>(ms - 1) * fps / 1000.0) >= index) --ms;
  while (static_cast<std::int64_t>(static_cast<double>(ms) * fps / 1000.0) < index) ++ms;
  return ms;
}

// The frame count behind a duration: the reader gives trunc(frames / fps * 1000).
inline std::int64_t FramesFromDuration(std::int64_t durationMs, double fps) {
  if (!(fps > 0) || durationMs <= 0) return 0;
  const auto guess = static_cast<std::int64_t>(std::floor(static_cast<double>(durationMs) * fps / 1000.0));
  for (std::int64_t n = guess > 0 ? guess - 1 : 0; n <= guess + 2; ++n) {
    if (static_cast<std::int64_t>(static_cast<double>(n) / fps * 1000.0) == durationMs) return n;
  }
  return guess;
}

}  // namespace qzvmlt
