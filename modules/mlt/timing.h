// Rate and aspect arithmetic of the MLT producer: which capture frame and which audio samples
// an MLT frame at the profile's rate stands for. Integers only, so that a frame of a 25 fps
// capture in a 25 fps profile is that frame, whatever the rounding of a double would say.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>

#include "stream_time.h"

namespace qzvmlt {

struct Ratio {
  std::int64_t num = 0, den = 1;
  bool Valid() const { return num > 0 && den > 0; }
};

// The simplest fraction within a millionth of value (qzvtime::ExactRatio): 25 -> 25/1,
// 1.7777778 -> 16/9. Invalid for value <= 0.
inline Ratio ExactRatio(double value) {
  Ratio r;
  if (!qzvtime::ExactRatio(value, r.num, r.den)) return {0, 0};
  return r;
}

// A frame rate as a fraction: 29.97002997 is 30000/1001, not 8002/267 (qzvtime::RateFraction).
inline Ratio RateRatio(double fps) {
  Ratio r;
  if (!qzvtime::RateFraction(fps, r.num, r.den)) return {0, 0};
  return r;
}

inline Ratio Reduced(std::int64_t num, std::int64_t den) {
  if (num <= 0 || den <= 0) return {0, 0};
  const std::int64_t g = std::gcd(num, den);
  return {num / g, den / g};
}

// The sample aspect behind a picture aspect (width / height of the whole picture): 64:45 for
// 720 x 576 at 16:9. 1:1 when the picture aspect is unknown.
inline Ratio SampleAspect(double pictureAspect, int width, int height) {
  Ratio r;
  if (!qzvtime::SampleAspect(pictureAspect, width, height, r.num, r.den)) return {1, 1};
  return r;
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

// The time in milliseconds that the reader maps to frame index, and the frame count behind its
// duration (the host kit's rules).
inline std::int64_t FrameTime(std::int64_t index, double fps) { return qzvtime::FrameTimeMs(index, fps); }
using qzvtime::FramesFromDuration;

}  // namespace qzvmlt
