// Pixel helpers of the decoder: chroma resampling between sampling layouts, packing planes into
// "YUY2" rows, and the padding fills of frames wider than their picture. Pure functions over
// caller-checked buffers; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzjpeg {

// A read-only 8-bit plane: rows of `stride` bytes, `width` x `height` samples.
struct PlaneView {
  const std::uint8_t* data;
  std::size_t stride;
  std::uint32_t width;
  std::uint32_t height;
};

// ceil(n / f) for f > 0.
constexpr std::uint32_t CeilDiv(std::uint32_t n, std::uint32_t f) noexcept { return (n + f - 1) / f; }

// Resamples a chroma plane sampled at (srcFx, srcFy) luma pixels per sample to one sampled at
// (dstFx, dstFy), for a picture of lumaWidth x lumaHeight. Each output sample is the rounded mean
// of the source samples under the luma pixels it covers. dst receives CeilDiv(lumaWidth, dstFx)
// samples per row in CeilDiv(lumaHeight, dstFy) rows of dstStride bytes.
void ResampleChroma(const PlaneView& src, std::uint32_t srcFx, std::uint32_t srcFy, std::uint8_t* dst,
                    std::size_t dstStride, std::uint32_t dstFx, std::uint32_t dstFy, std::uint32_t lumaWidth,
                    std::uint32_t lumaHeight) noexcept;

// Packs Y and two chroma planes (sampled at srcFx x srcFy) into top-down "YUY2" rows: each pixel
// pair is Y0 U Y1 V, U and V the rounded mean of the chroma under the pair. An odd last pixel
// repeats its Y. Writes CeilDiv(width, 2) pairs per row. u or v null: chroma 128 (greyscale).
void PackYuy2(const PlaneView& y, const PlaneView* u, const PlaneView* v, std::uint32_t srcFx,
              std::uint32_t srcFy, std::uint8_t* dst, std::size_t dstStride, std::uint32_t width,
              std::uint32_t height) noexcept;

// Sets bytes [from, to) of each of `rows` rows (stride apart) to value.
void FillColumns(std::uint8_t* plane, std::size_t stride, std::uint32_t rows, std::size_t from, std::size_t to,
                 std::uint8_t value) noexcept;

// Sets pixel pairs [fromPair, toPair) of each row of a "YUY2" image to black (16 128 16 128).
void FillYuy2Pairs(std::uint8_t* image, std::size_t stride, std::uint32_t rows, std::uint32_t fromPair,
                   std::uint32_t toPair) noexcept;

}  // namespace qzjpeg
