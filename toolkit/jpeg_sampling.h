// The chroma subsampling of a JPEG picture, from the sampling factors of its frame header (SOF).
// It is the ratio of the luma factors to the chroma factors that counts, not their values:
// Y 2x2 with Cb and Cr 1x1 is 4:2:0, and so is Y 4x4 with chroma 2x2; Y 2x2 with chroma 1x2
// (what some MJPEG encoders write) is 4:2:2; Y 1x2 with chroma 1x2 is 4:4:4. The decoder
// classifies pictures the same way. Header only, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzvjpeg {

struct Sampling {
  int components = 0;      // 1 (grey) or 3 (Y, Cb, Cr); others are kept as given
  int h[4] = {}, v[4] = {};  // the factors of the first four components
};

// The components and factors of an SOF segment's data (sof points at its precision byte, length
// bytes after it); false when it is too short for its components.
inline bool SamplingFromSof(const std::uint8_t* sof, std::size_t length, Sampling& out) {
  if (length < 6) return false;
  const std::size_t components = sof[5];
  if (components == 0 || length < 6 + 3 * components) return false;
  out = Sampling{};
  out.components = static_cast<int>(components);
  for (std::size_t i = 0; i < components && i < 4; ++i) {
    out.h[i] = sof[6 + 3 * i + 1] >> 4;
    out.v[i] = sof[6 + 3 * i + 1] & 15;
  }
  return true;
}

// "4:2:0", "4:2:2", "4:4:4", "4:1:1", "4:4:0" or "gray"; empty when the factors fit none of these
// (the two chroma components differ, or luma is not a whole multiple of chroma).
inline std::string ChromaName(const Sampling& s) {
  if (s.components == 1) return "gray";
  if (s.components != 3 || s.h[1] != s.h[2] || s.v[1] != s.v[2] || s.h[1] <= 0 || s.v[1] <= 0 || s.h[0] <= 0 ||
      s.v[0] <= 0 || s.h[0] % s.h[1] != 0 || s.v[0] % s.v[1] != 0) {
    return {};
  }
  const int rh = s.h[0] / s.h[1], rv = s.v[0] / s.v[1];
  if (rh == 2 && rv == 2) return "4:2:0";
  if (rh == 2 && rv == 1) return "4:2:2";
  if (rh == 1 && rv == 1) return "4:4:4";
  if (rh == 4 && rv == 1) return "4:1:1";
  if (rh == 1 && rv == 2) return "4:4:0";
  return {};
}

// "Y 2x2, Cb 1x2, Cr 1x2" (components past the third as "C4 ...").
inline std::string FactorsText(const Sampling& s) {
  static const char* const names[] = {"Y", "Cb", "Cr", "C4"};
  std::string t;
  for (int i = 0; i < s.components && i < 4; ++i) {
    t += (i ? ", " : "") + std::string(names[i]) + " " + std::to_string(s.h[i]) + "x" + std::to_string(s.v[i]);
  }
  return t;
}

// The classified name, with the factors beside it unless they are the plain ones (chroma 1x1):
// "4:2:0", "4:2:2 (Y 2x2, Cb 1x2, Cr 1x2)", or the factors alone when no name fits.
inline std::string ChromaText(const Sampling& s) {
  const std::string name = ChromaName(s);
  if (name.empty()) return FactorsText(s);
  if (s.components == 1 || (s.h[1] == 1 && s.v[1] == 1)) return name;
  return name + " (" + FactorsText(s) + ")";
}

}  // namespace qzvjpeg
