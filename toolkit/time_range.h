// What the command line gives as times, frame rates and aspects, read exactly, and the whole
// frames and audio samples a time range covers. Standard library only.
//
//   std::int64_t us = 0;
//   qzvtime::ParseTimeUs("1:02.5", us);                    // 62500000
//   qzvtime::FrameSpan span;
//   qzvtime::SpanOfRange(us, -1, 25, 1, 5000, span);      // frames 1562 to 4999
//   qzvtime::SampleOfFrame(span.first, 48000, 25, 1);      // 2999040
#pragma once

#include <cstdint>
#include <numeric>
#include <string>

namespace qzvtime {

// Times beyond this are read as this (about 11.5 days): a start there lies past every capture's
// end and a duration that long reaches it.
inline constexpr std::int64_t kLongestTimeUs = 1000000LL * 1000000LL;

namespace detail {

// Digits only, at least one; the value saturates at limit.
inline bool Digits(const std::string& t, std::int64_t limit, std::int64_t& v) {
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
  v = 0;
  for (const char c : t) {
    v = v * 10 + (c - '0');
    if (v > limit) v = limit;
  }
  return true;
}

// "S" or "S.fff..." in units of 10^-6 of the unit given by scale (1: us, 1000: ms, 1000000: s).
inline bool Decimal(const std::string& t, std::int64_t scale, std::int64_t& us) {
  const std::size_t dot = t.find('.');
  std::int64_t whole = 0;
  if (!Digits(dot == std::string::npos ? t : t.substr(0, dot), kLongestTimeUs, whole)) return false;
  std::int64_t frac = 0;
  if (dot != std::string::npos) {
    const std::string f = t.substr(dot + 1);
    std::int64_t ignored = 0;
    if (!Digits(f, kLongestTimeUs, ignored)) return false;
    // The digits that still count at this scale; the rest is below a microsecond.
    std::int64_t unit = scale;
    for (std::size_t i = 0; i < f.size() && unit > 1; ++i) {
      unit /= 10;
      frac += (f[i] - '0') * unit;
    }
  }
  us = whole >= kLongestTimeUs / scale ? kLongestTimeUs : whole * scale + frac;
  if (us > kLongestTimeUs) us = kLongestTimeUs;
  return true;
}

}  // namespace detail

// A time as ffmpeg's tools take one: seconds ("12.5", "90"; a suffix "s", "ms" or "us" names
// another unit: "1500ms"), or "[HH:]MM:SS[.fff...]" ("1:02.5", "00:01:02.500") with minutes and
// seconds below 60 after the first part. False for anything else, a negative time among them.
inline bool ParseTimeUs(const std::string& text, std::int64_t& us) {
  us = 0;
  if (text.find(':') == std::string::npos) {
    std::string t = text;
    std::int64_t scale = 1000000;
    auto ends = [&t](const char* suffix) {
      const std::string s = suffix;
      return t.size() > s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
    };
    if (ends("ms")) {
      scale = 1000;
      t.resize(t.size() - 2);
    } else if (ends("us")) {
      scale = 1;
      t.resize(t.size() - 2);
    } else if (ends("s")) {
      t.resize(t.size() - 1);
    }
    if (scale == 1 && t.find('.') != std::string::npos) return false;  // nothing below a microsecond
    return detail::Decimal(t, scale, us);
  }
  std::string parts[3];
  int n = 0;
  for (const char c : text) {
    if (c == ':') {
      if (++n > 2) return false;
    } else {
      parts[n] += c;
    }
  }
  std::int64_t seconds = 0;
  if (!detail::Decimal(parts[n], 1000000, seconds) || seconds >= 60000000) return false;
  std::int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    std::int64_t v = 0;
    if (!detail::Digits(parts[i], kLongestTimeUs, v) || (i > 0 && v >= 60)) return false;
    total = total * 60 + v;
    if (total > kLongestTimeUs / 60000000) total = kLongestTimeUs / 60000000;
  }
  us = total * 60000000 + seconds;
  if (us > kLongestTimeUs) us = kLongestTimeUs;
  return true;
}

// A frame rate as a fraction: a number ("25", "29.97"), a fraction ("30000/1001") or one of the
// names "ntsc" (30000/1001), "pal" (25), "film" (24) and "ntsc-film" (24000/1001). False for
// anything else, and for a rate that is not positive.
inline bool ParseRate(const std::string& text, std::int64_t& num, std::int64_t& den) {
  num = 0;
  den = 1;
  struct Named {
    const char* name;
    std::int64_t num, den;
  } static constexpr names[] = {{"ntsc", 30000, 1001}, {"pal", 25, 1}, {"film", 24, 1}, {"ntsc-film", 24000, 1001}};
  for (const Named& n : names) {
    if (text == n.name) {
      num = n.num;
      den = n.den;
      return true;
    }
  }
  constexpr std::int64_t kLimit = 1000000000;
  if (const std::size_t slash = text.find('/'); slash != std::string::npos) {
    if (!detail::Digits(text.substr(0, slash), kLimit, num) || !detail::Digits(text.substr(slash + 1), kLimit, den)) return false;
    return num > 0 && den > 0 && num < kLimit && den < kLimit;
  }
  const std::size_t dot = text.find('.');
  std::int64_t whole = 0, frac = 0;
  const std::string f = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (!detail::Digits(dot == std::string::npos ? text : text.substr(0, dot), kLimit, whole) || whole >= kLimit ||
      (dot != std::string::npos && (f.size() > 9 || !detail::Digits(f, kLimit, frac)))) {
    return false;
  }
  for (std::size_t i = 0; i < f.size(); ++i) den *= 10;
  num = whole * den + frac;  // below 10^18
  const std::int64_t g = std::gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
  return num > 0;
}

// A display aspect (the width of the whole picture over its height): "16:9", "16/9" or a
// number ("1.7777778"). False for anything else, and for an aspect that is not positive.
inline bool ParseAspect(const std::string& text, double& aspect) {
  aspect = 0;
  const std::size_t sep = text.find_first_of(":/");
  if (sep != std::string::npos) {
    std::int64_t w = 0, h = 0;
    if (!detail::Digits(text.substr(0, sep), 100000, w) || !detail::Digits(text.substr(sep + 1), 100000, h) || w <= 0 ||
        h <= 0 || w >= 100000 || h >= 100000) {
      return false;
    }
    aspect = static_cast<double>(w) / static_cast<double>(h);
    return true;
  }
  std::int64_t num = 0, den = 1;
  if (!ParseRate(text, num, den) || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  aspect = static_cast<double>(num) / static_cast<double>(den);
  return aspect < 100000;
}

// Frames [first, end) of a stream.
struct FrameSpan {
  std::int64_t first = 0, end = 0;
  std::int64_t Count() const { return end - first; }
};

// The whole frames a range touches at rateNum/rateDen frames per second: from the frame shown at
// startUs to the last one that begins before startUs + durationUs (durationUs < 0: to the end),
// at least one, within the frames of the stream. False when startUs is not before the stream's
// end (no frame is shown there).
inline bool SpanOfRange(std::int64_t startUs, std::int64_t durationUs, std::int64_t rateNum, std::int64_t rateDen,
                        std::int64_t frames, FrameSpan& span) {
  span = {};
  if (rateNum <= 0 || rateDen <= 0 || frames <= 0 || startUs < 0) return false;
  const __int128 per = static_cast<__int128>(rateDen) * 1000000;  // us x rateNum / per = frames
  const __int128 first = static_cast<__int128>(startUs) * rateNum / per;
  if (first >= frames) return false;
  span.first = static_cast<std::int64_t>(first);
  span.end = frames;
  if (durationUs >= 0) {
    const __int128 until = static_cast<__int128>(startUs) + durationUs;
    const __int128 end = (until * rateNum + per - 1) / per;  // rounded up: a frame begun before the end counts
    if (end < span.end) span.end = static_cast<std::int64_t>(end);
    if (span.end <= span.first) span.end = span.first + 1;
  }
  return true;
}

// The first audio sample of frame index at sampleRate: floor(index x sampleRate / fps), exactly.
inline std::int64_t SampleOfFrame(std::int64_t index, std::int64_t sampleRate, std::int64_t rateNum, std::int64_t rateDen) {
  if (index <= 0 || rateNum <= 0 || rateDen <= 0 || sampleRate <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<__int128>(index) * sampleRate * rateDen / rateNum);
}

}  // namespace qzvtime
