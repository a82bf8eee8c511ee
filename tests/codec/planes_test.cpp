// The decoder's "YUY2" packing against a plain per-pair loop of the same rule, over odd and even
// widths, padded strides and every chroma layout: the output bytes, and the bytes beside them
// that it must leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/JpegPlanes.h"

namespace {

using qzjpeg::CeilDiv;
using qzjpeg::PlaneView;

// Y0 U Y1 V per pair; chroma the rounded mean under the pair; an odd last pixel repeats its Y.
void ReferencePack(const PlaneView& y, const PlaneView* u, const PlaneView* v, std::uint32_t fx, std::uint32_t fy,
                   std::uint8_t* dst, std::size_t dstStride, std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t r = 0; r < height; ++r) {
    std::uint8_t* out = dst + r * dstStride;
    for (std::uint32_t p = 0; p < CeilDiv(width, 2); ++p) {
      const std::uint32_t x0 = 2 * p, x1 = std::min(2 * p + 1, width - 1);
      out[4 * p] = y.data[r * y.stride + x0];
      out[4 * p + 2] = y.data[r * y.stride + x1];
      if (!u) {
        out[4 * p + 1] = out[4 * p + 3] = 128;
        continue;
      }
      const std::uint32_t cr = std::min(r / fy, u->height - 1);
      const std::uint32_t c0 = std::min(x0 / fx, u->width - 1), c1 = std::min(x1 / fx, u->width - 1);
      out[4 * p + 1] = static_cast<std::uint8_t>((u->data[cr * u->stride + c0] + u->data[cr * u->stride + c1] + 1) / 2);
      out[4 * p + 3] = static_cast<std::uint8_t>((v->data[cr * v->stride + c0] + v->data[cr * v->stride + c1] + 1) / 2);
    }
  }
}

TEST(PackYuy2, MatchesThePlainLoopAtEveryWidthStrideAndLayout) {
  std::mt19937 rng(5);
  struct Layout {
    std::uint32_t fx, fy;
    bool grey;
  };
  for (const Layout l : {Layout{2, 1, false}, Layout{2, 2, false}, Layout{1, 1, false}, Layout{4, 1, false},
                         Layout{2, 1, true}}) {
    for (std::uint32_t width : {1u, 2u, 3u, 30u, 31u, 32u, 33u, 34u, 63u, 64u, 65u, 97u, 720u, 1919u, 1920u}) {
      for (std::uint32_t height : {1u, 3u, 8u}) {
        const std::size_t pad = rng() % 19;  // row padding of the planes and of the output
        const std::uint32_t cw = CeilDiv(width, l.fx), ch = CeilDiv(height, l.fy);
        auto plane = [&](std::uint32_t h, std::size_t stride) {
          std::vector<std::uint8_t> p(stride * h);
          for (auto& b : p) b = static_cast<std::uint8_t>(rng());
          return p;
        };
        const std::size_t ys = width + pad, cs = cw + pad, ds = 4 * CeilDiv(width, 2) + pad;
        const std::vector<std::uint8_t> yp = plane(height, ys), up = plane(ch, cs), vp = plane(ch, cs);
        const PlaneView y{yp.data(), ys, width, height}, u{up.data(), cs, cw, ch}, v{vp.data(), cs, cw, ch};
        std::vector<std::uint8_t> got(ds * height + 64, 0xA5), want(got);
        qzjpeg::PackYuy2(y, l.grey ? nullptr : &u, l.grey ? nullptr : &v, l.fx, l.fy, got.data(), ds, width, height);
        ReferencePack(y, l.grey ? nullptr : &u, l.grey ? nullptr : &v, l.fx, l.fy, want.data(), ds, width, height);
        ASSERT_EQ(got, want) << "fx " << l.fx << " fy " << l.fy << " grey " << l.grey << " width " << width
                             << " height " << height << " pad " << pad;
      }
    }
  }
}

}  // namespace
