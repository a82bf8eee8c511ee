// The time, rate and aspect arithmetic every host of the plug-in needs: which millisecond time
// the reader maps to a frame, how many frames lie behind its duration, a frame rate and a picture
// aspect as exact fractions. The reader turns a time into a frame index by trunc(ms x fps / 1000)
// and gives its duration as trunc(frames / fps x 1000) ms. Standard library only.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>

namespace qzvtime {

// The nearest fraction with a denominator up to 10000 within a millionth of value (continued
// fraction convergents): 25 -> 25/1, 1.7777778 -> 16/9; false when there is none.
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

// A frame rate as a reduced fraction: the NTSC family exactly (29.97002997 is 30000/1001, not
// 8002/267, which is as close to a millionth), others as ExactRatio, else in thousandths; false
// for a rate that is not positive.
inline bool RateFraction(double fps, std::int64_t& num, std::int64_t& den) {
  num = 0;
  den = 1;
  if (!(fps > 0) || fps > 1e6) return false;
  const double ntsc = fps * 1.001;
  if (std::fabs(ntsc - std::round(ntsc)) < 1e-6 && std::fabs(fps - std::round(fps)) > 1e-6) {
    num = std::llround(ntsc) * 1000;
    den = 1001;
  } else if (!ExactRatio(fps, num, den)) {
    num = std::llround(fps * 1000.0);
    den = 1000;
  }
  const std::int64_t g = std::gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
  return num > 0;
}

// The reduced sample (pixel) aspect of a picture aspect (width / height of the whole picture) at
// width x height: 64/45 for 720 x 576 at 16:9; false when the aspect has no exact fraction.
inline bool SampleAspect(double pictureAspect, std::int64_t width, std::int64_t height, std::int64_t& num,
                         std::int64_t& den) {
  std::int64_t pn = 0, pd = 0;
  num = den = 0;
  if (width <= 0 || height <= 0 || !ExactRatio(pictureAspect, pn, pd)) return false;
  // pictureAspect = sar x width / height, so sar = pn x height / (pd x width).
  num = pn * height;
  den = pd * width;
  const std::int64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  return true;
}

// The smallest millisecond time the reader maps to frame index.
inline std::int64_t FrameTimeMs(std::int64_t index, double fps) {
  if (index <= 0 || !(fps > 0)) return 0;
  auto ms = static_cast<std::int64_t>(std::ceil(static_cast<double>(index) * 1000.0 / fps));
  while (ms > 0 && static_cast<std::int64_t>(static_cast<double>(ms - 1) * fps / 1000.0) >= index) --ms;
  while (static_cast<std::int64_t>(static_cast<double>(ms) * fps / 1000.0) < index) ++ms;
  return ms;
}

// The frame count behind the reader's duration.
inline std::int64_t FramesFromDuration(std::int64_t durationMs, double fps) {
  if (!(fps > 0) || durationMs <= 0) return 0;
  const auto guess = static_cast<std::int64_t>(std::floor(static_cast<double>(durationMs) * fps / 1000.0));
  for (std::int64_t n = guess > 0 ? guess - 1 : 0; n <= guess + 2; ++n) {
    if (static_cast<std::int64_t>(static_cast<double>(n) / fps * 1000.0) == durationMs) return n;
  }
  return guess;
}

}  // namespace qzvtime
