// Encodes packed 8-bit pixels into a JPEG picture with TurboJPEG, for the tests and benchmarks
// that need real pictures. Header only: whoever includes it links TurboJPEG already.
#pragma once

#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qzvtest {

// pixelFormat: TJPF_RGB, TJPF_BGR ...; subsampling: TJSAMP_420 ... Empty on failure, with
// TurboJPEG's message in *error when it is given.
inline std::vector<std::uint8_t> EncodeJpegPicture(const unsigned char* pixels, int width, int height, int pixelFormat,
                                                   int subsampling, int quality, std::string* error = nullptr) {
  std::vector<std::uint8_t> out;
  tjhandle tj = tjInitCompress();
  if (!tj) {
    if (error) *error = "TurboJPEG: no compressor";
    return out;
  }
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, pixels, width, 0, height, pixelFormat, &jpeg, &size, subsampling, quality, 0) == 0) {
    out.assign(jpeg, jpeg + size);
  } else if (error) {
    *error = tjGetErrorStr2(tj);
  }
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// A JPEG of a noisy picture (so that a decoder's rounding shows), different for every seed, at
// quality 90. Empty on failure, with TurboJPEG's message in *error when it is given.
inline std::vector<std::uint8_t> NoisyJpegPicture(int width, int height, int seed, int subsampling = TJSAMP_420,
                                                  std::string* error = nullptr) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
  for (unsigned char& c : rgb) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<unsigned char>(x);
  }
  return EncodeJpegPicture(rgb.data(), width, height, TJPF_RGB, subsampling, 90, error);
}

}  // namespace qzvtest
