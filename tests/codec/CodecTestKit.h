// Shared pieces of the codec tests: the codec module loaded the way the reader loads it, a real
// frame allocator from the core, and small test pictures compressed with TurboJPEG.
#pragma once

#ifdef QZV_CODEC_PATH

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/JpegEncode.h"
#include "support/LoadedModule.h"
#include "video/VideoAllocator.h"

namespace codectest {

// The reference count of a COM object as its next Release would report it.
inline ULONG RefCount(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// A source picture: BGR pixels, top row first, a smooth pattern in which every channel varies.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgr;
  std::uint8_t B(int x, int y) const { return bgr[3 * (static_cast<size_t>(y) * width + x)]; }
  std::uint8_t G(int x, int y) const { return bgr[3 * (static_cast<size_t>(y) * width + x) + 1]; }
  std::uint8_t R(int x, int y) const { return bgr[3 * (static_cast<size_t>(y) * width + x) + 2]; }
};

inline Picture MakePicture(int width, int height) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &p.bgr[3 * (static_cast<size_t>(y) * width + x)];
      px[2] = static_cast<std::uint8_t>(30 + 190 * x / (width > 1 ? width - 1 : 1));    // red grows to the right
      px[1] = static_cast<std::uint8_t>(220 - 180 * y / (height > 1 ? height - 1 : 1));  // green falls downwards
      px[0] = static_cast<std::uint8_t>(60 + 60 * (x + y) / (width + height));           // blue along the diagonal
    }
  }
  return p;
}

// JFIF (full-range BT.601) Y, Cb, Cr of a source pixel.
struct Yuv {
  double y, u, v;
};
inline Yuv SourceYuv(const Picture& p, int x, int y) {
  const double r = p.R(x, y), g = p.G(x, y), b = p.B(x, y);
  return {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
          128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
}

inline std::vector<unsigned char> Compress(const Picture& p, int subsamp, int quality = 98) {
  std::string error;
  std::vector<unsigned char> out =
      qzvtest::EncodeJpegPicture(p.bgr.data(), p.width, p.height, TJPF_BGR, subsamp, quality, &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// TurboJPEG's own planes of a JPEG (the yardstick for the planar and packed YUV layouts).
struct Planes {
  int width = 0, height = 0, subsamp = 0, cw = 0, ch = 0;
  std::vector<std::uint8_t> y, u, v;
};
inline Planes ReferencePlanes(const std::vector<unsigned char>& jpeg) {
  Planes p;
  tjhandle tj = tjInitDecompress();
  int cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &p.width, &p.height, &p.subsamp, &cs), 0);
  // TurboJPEG pads the luma plane to whole chroma samples: decode with its padded size, keep
  // the picture's own rows.
  const int pw = tjPlaneWidth(0, p.width, p.subsamp), ph = tjPlaneHeight(0, p.height, p.subsamp);
  std::vector<std::uint8_t> luma(static_cast<size_t>(pw) * ph);
  unsigned char* planes[3] = {luma.data(), nullptr, nullptr};
  int strides[3] = {pw, 0, 0};
  if (p.subsamp != TJSAMP_GRAY) {
    p.cw = tjPlaneWidth(1, p.width, p.subsamp);
    p.ch = tjPlaneHeight(1, p.height, p.subsamp);
    p.u.resize(static_cast<size_t>(p.cw) * p.ch);
    p.v.resize(p.u.size());
    planes[1] = p.u.data();
    planes[2] = p.v.data();
    strides[1] = strides[2] = p.cw;
  }
  EXPECT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, p.width, strides, p.height, 0), 0);
  tjDestroy(tj);
  p.y.resize(static_cast<size_t>(p.width) * p.height);
  for (int r = 0; r < p.height; ++r) {
    std::copy_n(luma.data() + static_cast<size_t>(r) * pw, p.width, p.y.data() + static_cast<size_t>(r) * p.width);
  }
  return p;
}

// TurboJPEG's own BGR pixels (top row first) or grey pixels of a JPEG.
inline std::vector<std::uint8_t> ReferencePixels(const std::vector<unsigned char>& jpeg, int pixelFormat) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, s = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &s, &cs), 0);
  std::vector<std::uint8_t> out(static_cast<size_t>(w) * h * tjPixelSize[pixelFormat]);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, 0, h, pixelFormat, 0), 0);
  tjDestroy(tj);
  return out;
}

// What the decoder answers for data that is no decodable JPEG picture.
inline const HRESULT kBadData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

inline constexpr LONG kOwnFormat = -1;
inline constexpr LONG kCodeRgb = 0;
inline constexpr LONG kCodeRgb24 = static_cast<LONG>(0xE436EB7Du);
inline constexpr LONG kCodeRgb8 = static_cast<LONG>(0xE436EB7Au);
inline constexpr LONG FourCC(const char (&s)[5]) {
  return static_cast<LONG>(static_cast<DWORD>(static_cast<unsigned char>(s[0])) |
                           (static_cast<DWORD>(static_cast<unsigned char>(s[1])) << 8) |
                           (static_cast<DWORD>(static_cast<unsigned char>(s[2])) << 16) |
                           (static_cast<DWORD>(static_cast<unsigned char>(s[3])) << 24));
}
inline constexpr LONG kCodeYV12 = FourCC("YV12");
inline constexpr LONG kCodeYV16 = FourCC("YV16");
inline constexpr LONG kCodeYV24 = FourCC("YV24");
inline constexpr LONG kCodeYUY2 = FourCC("YUY2");

// The built codec module, loaded as the reader loads its sibling.
class CodecModule : public qzvtest::LoadedModule {
 public:
  CodecModule() : LoadedModule(QZV_CODEC_PATH) {}

  bool Loaded() const { return LoadedModule::Loaded() && getClassObject && setHost; }

  // A new decoder through the class factory, or null.
  IJpegDecoder* CreateDecoder() {
    IJpegDecoder* decoder = nullptr;
    return SUCCEEDED(CreateInstance(CLSID_QZJpegCodec, IID_IJpegDecoder, reinterpret_cast<void**>(&decoder))) ? decoder
                                                                                                          : nullptr;
  }
};

}  // namespace codectest

#endif  // QZV_CODEC_PATH
