/*
 * Paints images in a solid colour, weaves single fields into full frames and converts planar 4:2:0
 * pictures to packed 4:2:2. Painting and weaving look up the header's colour code in the pixel
 * format table, and that row selects the layout routine and the bit counts accepted. Both bound
 * their work by the image size, painting by cutting it short and weaving by refusing. Conversion
 * reads no header: its caller supplies the strides and vouches for the buffers.
 */
#include "video/PixelOps.h"

#include <algorithm>
#include <cstring>

#include "video/DibGeometry.h"
#include "video/PixelKernels.h"

namespace {




// Copies the first row over the next rows - 1 rows, doubling the block each time.
void ReplicateRows(BYTE* base, std::uint64_t stride, std::uint64_t rows) noexcept {
  // k counts the rows already filled, so source and target never overlap. With 5 rows it copies 1,
  // then 2, then the last 1. Row 0 must be painted beforehand.
  std::uint64_t k = 1;
  while (2 * k <= rows) {
    std::memcpy(base + k * stride, base, static_cast<std::size_t>(k * stride));
    k *= 2;
  }
  if (k < rows) std::memcpy(base + k * stride, base, static_cast<std::size_t>((rows - k) * stride));
}

// Whole rows of `stride` bytes that lie within the image size.
std::uint64_t RowsWithin(std::uint64_t rows, std::uint64_t stride, std::uint64_t size) noexcept {
  // A size of 100 with stride 32 gives at most 3 rows; the partial fourth is left out. The zero
  // test also prevents a division by zero.
  return stride == 0 ? 0 : std::min(rows, size / stride);
}

// Sequential plane writer that never passes the end of the image.
class PlaneCursor {
 public:
  PlaneCursor(BYTE* bits, std::uint64_t size) noexcept : m_p(bits), m_left(size) {}
  // Clamps to the bytes left, so once the image is full further fills write nothing and a short
  // image simply ends mid-plane.
  void Fill(std::uint64_t bytes, BYTE value) noexcept {
    const std::uint64_t n = std::min(bytes, m_left);
    std::memset(m_p, value, static_cast<std::size_t>(n));
    Advance(n);
  }
  void FillPairs(std::uint64_t pairs, BYTE a, BYTE b) noexcept {
    const std::uint64_t n = std::min(pairs * 2, m_left);
    for (std::uint64_t i = 0; i + 1 < n; i += 2) {
      m_p[i] = a;
      m_p[i + 1] = b;
    }
    // An odd n arises when the image ends inside a pair; its last byte is then the first half of
    // that pair.
    if (n & 1) m_p[n - 1] = a;
    Advance(n);
  }

 private:
  void Advance(std::uint64_t n) noexcept {
    m_p += n;
    m_left -= n;
  }
  BYTE* m_p;
  std::uint64_t m_left;
};

void FillRgb(const BITMAPINFOHEADER* h, BYTE* bits, std::uint64_t size, DWORD colour) noexcept {
  // Red sits in the low byte of colour, while pixels are stored blue first: 0x0000FF becomes the
  // bytes 0, 0, 255.
  const BYTE r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  // Equal components make every byte the same, so grey needs no row geometry and works at any bit
  // count, padding included.
  if (r == g && g == b) {
    std::memset(bits, r, static_cast<std::size_t>(size));
    return;
  }
  if (h->biBitCount != 24 || h->biWidth <= 0 || h->biHeight <= 0) return;
  const std::uint64_t stride = CalcDibStride(h);
  const std::uint64_t rows = RowsWithin(static_cast<std::uint64_t>(h->biHeight), stride, size);
  if (rows == 0) return;
  BYTE* p = bits;
  for (LONG x = 0; x < h->biWidth; ++x, p += 3) {
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
  ReplicateRows(bits, stride, rows);
}

void FillPacked(const BITMAPINFOHEADER* h, BYTE* bits, std::uint64_t size, const QzYuv& c) noexcept {
  // When all three components match, byte order is irrelevant and the whole image can be set at
  // once.
  if (c.y == c.u && c.u == c.v) {
    std::memset(bits, c.y, static_cast<std::size_t>(size));
    return;
  }
  const std::uint64_t stride = CalcDibStride(h);
  const std::uint64_t rows = RowsWithin(AbsDim(h->biHeight), stride, size);
  if (rows == 0) return;
  const BYTE word[4] = {c.y, c.u, c.y, c.v};
  const LONG pairs = h->biWidth / 2;  // stride >= 4 * pairs
  for (LONG j = 0; j < pairs; ++j) std::memcpy(bits + 4 * static_cast<std::uint64_t>(j), word, 4);
  ReplicateRows(bits, stride, rows);
}

void FillPlanar(const BITMAPINFOHEADER* h, BYTE* bits, std::uint64_t size, const QzPixelFormat& format,
                const QzYuv& c) noexcept {
  const std::uint64_t lumaBytes = AbsDim(h->biWidth) * AbsDim(h->biHeight);
  // Samples in one chroma plane: a 6 x 4 image at factors 2 and 2 has 24 luma bytes and 3 * 2 = 6
  // samples per plane.
  const std::uint64_t chromaBytes = ChromaSamples(h->biWidth, format.fx) * ChromaSamples(h->biHeight, format.fy);
  PlaneCursor cursor(bits, size);
  cursor.Fill(lumaBytes, c.y);
  if (format.fill == QzFill::PlanesYVU) {
    cursor.Fill(chromaBytes, c.v);
    cursor.Fill(chromaBytes, c.u);
  } else if (format.fill == QzFill::PlanesYUV) {
    cursor.Fill(chromaBytes, c.u);
    cursor.Fill(chromaBytes, c.v);
  } else {
    // One shared plane holds both chroma components, so the per-plane sample count serves as the
    // pair count and twice as many bytes are written.
    cursor.FillPairs(chromaBytes, c.u, c.v);
  }
}

// The bytes a weave addresses must lie within the header's image size.
bool CoversGeometry(const BITMAPINFOHEADER* h) noexcept {
  // A computed size of 0 means the header has no usable pixel geometry, which is refused rather
  // than taken as trivially covered.
  const std::uint64_t need = CalcImageSize(h);
  return need != 0 && GetDibImageSize(h) >= need;
}

// Copies one source row onto every other destination display row, starting at row `field`.
bool LineCopy(BYTE* dstTop, std::int64_t dstStep, std::uint64_t dstRows, const BYTE* srcTop, std::int64_t srcStep,
              std::uint64_t srcRows, std::uint64_t rowBytes, INT32 field) noexcept {
  // Field 0 takes the extra line of an odd height: 5 rows give it rows 0, 2 and 4, and field 1
  // rows 1 and 3. The source holds its lines consecutively, and the check below rejects one with
  // too few before anything is written.
  const std::uint64_t n = field == 0 ? (dstRows + 1) / 2 : dstRows / 2;
  if (srcRows < n) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::int64_t dstRow = static_cast<std::int64_t>(2 * i + static_cast<std::uint64_t>(field));
    // Steps are signed: from the top display row, a negative step walks down a bottom-up image
    // through falling addresses.
    std::memcpy(dstTop + dstRow * dstStep, srcTop + static_cast<std::int64_t>(i) * srcStep,
                static_cast<std::size_t>(rowBytes));
  }
  return true;
}



bool WeavePlanar(const BITMAPINFOHEADER* dh, BYTE* dst, const BITMAPINFOHEADER* sh, const BYTE* src,
                 const QzPixelFormat& format, INT32 field) noexcept {
  const WORD fx = format.fx, fy = format.fy;
  struct Plane {
    std::uint64_t offset, rowBytes, rows;
  };
  // Planes lie back to back without row padding. Offsets are worked out per header because the
  // field and the frame may differ in height. U and V order does not matter here, as both images
  // share one colour code and the two chroma planes are equal in size.
  auto planes = [&](const BITMAPINFOHEADER* h, Plane out[3]) {
    const std::uint64_t w = AbsDim(h->biWidth), rows = AbsDim(h->biHeight);
    const std::uint64_t cw = ChromaSamples(h->biWidth, fx), ch = ChromaSamples(h->biHeight, fy);
    out[0] = {0, w, rows};
    out[1] = {w * rows, cw, ch};
    out[2] = {w * rows + cw * ch, cw, ch};
  };
  Plane d[3], s[3];
  planes(dh, d);
  planes(sh, s);
  for (int i = 0; i < 3; ++i) {
    if (d[i].rowBytes != s[i].rowBytes) return false;
    if (!LineCopy(dst + d[i].offset, static_cast<std::int64_t>(d[i].rowBytes), d[i].rows, src + s[i].offset,
                  static_cast<std::int64_t>(s[i].rowBytes), s[i].rows, d[i].rowBytes, field)) {
      return false;
    }
  }
  return true;
}



template <class Row>
INT32 ConvertRows(Row row, const BYTE* y, const BYTE* u, const BYTE* v, UINT32* dst, UINT32 width, UINT32 height,
                  UINT32 yStride, UINT32 chromaStride, UINT32 dstStride) noexcept {
  // dstStride counts bytes, so the destination is walked as bytes even though dst points to 32-bit
  // words.
  BYTE* d = reinterpret_cast<BYTE*>(dst);
  const UINT32 pairs = width / 2;
  for (UINT32 r = 0; r < height; ++r) {
    row(y, u, v, d, pairs);
    y += yStride;
    d += dstStride;
    // Chroma moves on after odd rows, so luma rows 0 and 1 share chroma row 0, and rows 2 and 3
    // share row 1.
    if (r & 1) {
      u += chromaStride;
      v += chromaStride;
    }
  }
  return 0;
}

}  // namespace

// Integer conversion with coefficients scaled by 256; the added 128 rounds to nearest. Luma lands
// in 16 to 235 and chroma in 16 to 240, so the byte casts lose nothing. Black gives 16, 128, 128,
// white 235, 128, 128 and pure red 82, 90, 240.
QzYuv RgbToYuv(DWORD colour) noexcept {
  const INT32 r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  // >> on a negative int is an arithmetic shift in C++20 (rounds towards minus infinity).
  const INT32 y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
  const INT32 u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
  const INT32 v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
  return {static_cast<BYTE>(y), static_cast<BYTE>(u), static_cast<BYTE>(v)};
}

// The buffer must hold biSizeImage bytes. A zero there is replaced by the computed size and stays
// in the caller's header; if the computed size is also 0, nothing is painted.
void FillImage(BITMAPINFOHEADER* header, void* bits, DWORD colour) noexcept {
  if (!header || !bits) return;
  if (header->biSizeImage == 0) {
    const std::uint64_t computed = CalcImageSize(header);
    header->biSizeImage = computed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(computed);
  }
  const std::uint64_t size = header->biSizeImage;
  BYTE* p = static_cast<BYTE*>(bits);
  const QzPixelFormat* format = FindPixelFormat(header->biCompression);
  // Tested before the yuvBits check, since RGB rows have yuvBits 0 and would otherwise be zeroed.
  if (format && format->fill == QzFill::Rgb) {
    FillRgb(header, p, size, colour);
    return;
  }
  if (!format || format->yuvBits == 0 || format->yuvBits != header->biBitCount) {
    std::memset(p, 0, static_cast<std::size_t>(size));
    return;
  }
  const QzYuv c = RgbToYuv(colour);
  switch (format->fill) {
    case QzFill::Yuy2: FillPacked(header, p, size, c); break;
    case QzFill::PlanesYVU:
    case QzFill::PlanesYUV:
    case QzFill::PlaneYPairsUV: FillPlanar(header, p, size, *format, c); break;
    case QzFill::Zero:
    case QzFill::Rgb:
    case QzFill::Skip: break;  // a layout that is not painted
  }
}

// A null header or null bits from the frame is caught by the overload it calls.
void FillImage(IQZVideoFrame* frame, DWORD colour) noexcept {
  if (!frame) return;
  FillImage(frame->GetHeader(), frame->GetBits(), colour);
}

INT32 ConvertYV12ToYUY2_Plain(const BYTE* y, const BYTE* u, const BYTE* v, UINT32* dst, UINT32 width,
                              UINT32 height, UINT32 yStride, UINT32 chromaStride, UINT32 dstStride) noexcept {
  return ConvertRows(PackYuy2PairsPlain, y, u, v, dst, width, height, yStride, chromaStride, dstStride);
}

bool HasVectorYV12ToYUY2() noexcept { return HasVectorPackYuy2Pairs(); }

INT32 ConvertYV12ToYUY2_Vector(const BYTE* y, const BYTE* u, const BYTE* v, UINT32* dst, UINT32 width,
                               UINT32 height, UINT32 yStride, UINT32 chromaStride, UINT32 dstStride) noexcept {
  return ConvertRows(PackYuy2Pairs, y, u, v, dst, width, height, yStride, chromaStride, dstStride);
}

// Needs no run-time choice: the kernel behind the vector form falls back to the scalar loop in
// builds without SSE2.
INT32 ConvertYV12ToYUY2(const BYTE* y, const BYTE* u, const BYTE* v, UINT32* dst, UINT32 width, UINT32 height,
                        UINT32 yStride, UINT32 chromaStride, UINT32 dstStride) noexcept {
  return ConvertYV12ToYUY2_Vector(y, u, v, dst, width, height, yStride, chromaStride, dstStride);
}

// Overwrites the destination lines of one field (0 for even rows, 1 for odd) and leaves the other
// field's lines alone, so two calls with different fields build a full frame. Code and bit count
// must match, while the heights may differ.
bool WeaveField(const BITMAPINFOHEADER* dstHeader, void* dstBits, const BITMAPINFOHEADER* srcHeader,
                const void* srcBits, INT32 field) noexcept {
  if (!dstHeader || !srcHeader || !dstBits || !srcBits) return false;
  if (field != 0 && field != 1) return false;
  if (dstHeader->biCompression != srcHeader->biCompression || dstHeader->biBitCount != srcHeader->biBitCount) {
    return false;
  }
  const QzPixelFormat* format = FindPixelFormat(dstHeader->biCompression);
  // The mask limits a code to certain depths: RGB weaves at 24 and 8 bits, while 32 maps to an
  // empty mask and is refused.
  if (!format || format->weave == QzWeave::None || !(format->weaveBits & QzBits(dstHeader->biBitCount))) return false;
  const bool planar = format->weave == QzWeave::Planes;
  // Must precede the row and plane addressing below, which does no bounds checks of its own.
  if (!CoversGeometry(dstHeader) || !CoversGeometry(srcHeader)) return false;
  auto* dst = static_cast<BYTE*>(dstBits);
  const auto* src = static_cast<const BYTE*>(srcBits);
  if (planar) return WeavePlanar(dstHeader, dst, srcHeader, src, *format, field);

  const std::int64_t dstStep = CalcSignedStride(dstHeader);
  const std::int64_t srcStep = CalcSignedStride(srcHeader);
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(dstStep < 0 ? -dstStep : dstStep);
  // Magnitudes are compared, not signs, so a bottom-up image can be woven with a top-down one as
  // long as their rows are equally long.
  if (rowBytes == 0 || rowBytes != static_cast<std::uint64_t>(srcStep < 0 ? -srcStep : srcStep)) return false;
  return LineCopy(GetFirstDisplayRow(dstHeader, dstBits), dstStep, AbsDim(dstHeader->biHeight),
                  GetFirstDisplayRow(srcHeader, srcBits), srcStep, AbsDim(srcHeader->biHeight), rowBytes, field);
}
