/*
 * Converts decoded 8-bit planes into the layouts a frame stores, and paints the columns to the
 * right of the picture. The functions share no state and don't call one another; the decoder runs
 * the fills once the pixels are written. PackYuy2 writes just the rows it is given, so bands can
 * be packed on several threads at once.
 */
#include "codec/JpegPlanes.h"

#include <algorithm>
#include <cstring>

#include "video/PixelKernels.h"

namespace qzjpeg {

void ResampleChroma(const PlaneView& src, std::uint32_t srcFx, std::uint32_t srcFy, std::uint8_t* dst,
                    std::size_t dstStride, std::uint32_t dstFx, std::uint32_t dstFy, std::uint32_t lumaWidth,
                    std::uint32_t lumaHeight) noexcept {
  const std::uint32_t outW = CeilDiv(lumaWidth, dstFx), outH = CeilDiv(lumaHeight, dstFy);
  const std::uint32_t n = dstFx * dstFy;
  for (std::uint32_t oy = 0; oy < outH; ++oy) {
    std::uint8_t* out = dst + static_cast<std::size_t>(oy) * dstStride;
    for (std::uint32_t ox = 0; ox < outW; ++ox) {
      std::uint32_t sum = 0;
      for (std::uint32_t j = 0; j < dstFy; ++j) {
        // Past the bottom or right edge the last luma row or column counts again, so the divisor
        // stays n. With lumaWidth 5 and dstFx 2, output sample 2 reads column 4 twice.
        const std::uint32_t ly = std::min(oy * dstFy + j, lumaHeight - 1);
        // The source plane needs at least one row and column, since height - 1 would wrap on zero.
        const std::uint8_t* row = src.data + static_cast<std::size_t>(std::min(ly / srcFy, src.height - 1)) * src.stride;
        for (std::uint32_t i = 0; i < dstFx; ++i) {
          const std::uint32_t lx = std::min(ox * dstFx + i, lumaWidth - 1);
          sum += row[std::min(lx / srcFx, src.width - 1)];
        }
      }
      // Adding n / 2 rounds to nearest: samples 10, 10, 11, 11 give (42 + 2) / 4 = 11.
      out[ox] = static_cast<std::uint8_t>((sum + n / 2) / n);
    }
  }
}

void PackYuy2(const PlaneView& y, const PlaneView* u, const PlaneView* v, std::uint32_t srcFx,
              std::uint32_t srcFy, std::uint8_t* dst, std::size_t dstStride, std::uint32_t width,
              std::uint32_t height) noexcept {
  const std::uint32_t pairs = CeilDiv(width, 2);
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* yr = y.data + static_cast<std::size_t>(r) * y.stride;
    std::uint8_t* out = dst + static_cast<std::size_t>(r) * dstStride;
    const std::uint8_t* ur = nullptr;
    const std::uint8_t* vr = nullptr;
    if (u && v) {
      // Rows count from the start of the views, so a band must begin on a whole chroma row. The
      // limits come from u alone; v must have the same size.
      const std::uint32_t cr = std::min(r / srcFy, u->height - 1);
      ur = u->data + static_cast<std::size_t>(cr) * u->stride;
      vr = v->data + static_cast<std::size_t>(cr) * v->stride;
    }
    if (ur && srcFx == 2) {
      // 4:2:2 and 4:2:0: one chroma sample per pair.
      PackYuy2Pairs(yr, ur, vr, out, width / 2);
      // The call above covers whole pairs only. For width 5 the last pair is p = 2, bytes 8 to 11,
      // with yr[4] in both luma places.
      if (width % 2) {
        const std::uint32_t p = width / 2;
        out[4 * p] = out[4 * p + 2] = yr[width - 1];
        out[4 * p + 1] = ur[p];
        out[4 * p + 3] = vr[p];
      }
      continue;
    }
    for (std::uint32_t p = 0; p < pairs; ++p) {
      const std::uint32_t x0 = 2 * p, x1 = std::min(2 * p + 1, width - 1);
      out[4 * p] = yr[x0];
      out[4 * p + 2] = yr[x1];
      if (ur) {
        // With srcFx 1 this averages two neighbours; with srcFx 4 both indexes meet on one sample,
        // which the rounding leaves unchanged.
        const std::uint32_t c0 = std::min(x0 / srcFx, u->width - 1), c1 = std::min(x1 / srcFx, u->width - 1);
        out[4 * p + 1] = static_cast<std::uint8_t>((ur[c0] + ur[c1] + 1u) / 2u);
        out[4 * p + 3] = static_cast<std::uint8_t>((vr[c0] + vr[c1] + 1u) / 2u);
      } else {
        out[4 * p + 1] = 128;
        out[4 * p + 3] = 128;
      }
    }
  }
}

void FillColumns(std::uint8_t* plane, std::size_t stride, std::uint32_t rows, std::size_t from, std::size_t to,
                 std::uint8_t value) noexcept {
  // Also keeps to - from from wrapping to a huge unsigned length.
  if (from >= to) return;
  for (std::uint32_t r = 0; r < rows; ++r) std::memset(plane + r * stride + from, value, to - from);
}

void FillYuy2Pairs(std::uint8_t* image, std::size_t stride, std::uint32_t rows, std::uint32_t fromPair,
                   std::uint32_t toPair) noexcept {
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint8_t* row = image + r * stride;
    // Counted in pairs of four bytes: a picture 5 wide in a buffer of 8 fills pair 3 only, bytes
    // 12 to 15.
    for (std::uint32_t p = fromPair; p < toPair; ++p) {
      row[4 * p] = 16;
      row[4 * p + 1] = 128;
      row[4 * p + 2] = 16;
      row[4 * p + 3] = 128;
    }
  }
}

}  // namespace qzjpeg
