/*
 * Computes row lengths, image sizes and pixel offsets for bitmap headers, and allocates blocks
 * laid out to match. Questions about a colour code go through FindPixelFormat, and a code without
 * a row there gets false, a factor of 1 or size 0. PackedRowBytes supplies the row length behind
 * image sizes, strides and new headers, while GetDibBitsOffset places the pixels after the header
 * and colour table. CreateDib checks its arguments, sizes the image, allocates, fills the header
 * as BI_RGB and writes the requested code last. The only shared state is an atomic allocation
 * counter.
 */
#include "video/DibGeometry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;

// Packed row length in bytes for a positive width, 64-bit.
std::uint64_t PackedRowBytes(LONG width, WORD bitCount) noexcept {
  // A negative width would turn into a huge unsigned value in the cast below, so it yields 0 here.
  if (width <= 0) return 0;
  // Adding 31 bits and clearing the low two bits of the byte count rounds up to 4 bytes: width 5
  // at 24 bits is 120 bits, 151 >> 3 is 18, and the mask leaves 16.
  return ((static_cast<std::uint64_t>(width) * bitCount + 31) >> 3) & ~std::uint64_t{3};
}

// Bytes between header and pixels. BI_BITFIELDS counts three 4-byte masks and ignores biClrUsed;
// other codes count only the entries biClrUsed states.
std::uint64_t PaletteBytes(const BITMAPINFOHEADER* header) noexcept {
  if (header->biCompression == BI_BITFIELDS) return 12;
  return static_cast<std::uint64_t>(header->biClrUsed) * 4;
}

// Writes an even ramp from black to white directly behind the header, so the caller must have
// allocated room for GetDibPaletteCount entries. With 16 entries the step is 17: entry 1 is 17 and
// entry 15 is 255.
bool FillGreyPalette(BITMAPINFOHEADER* header) noexcept {
  const DWORD n = GetDibPaletteCount(header);
  if (n == 0) return true;
  if (n == 1) return false;  // the ramp i * 255 / (n - 1) has no second entry
  auto* table = reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(header) + (header->biSize ? header->biSize : 40));
  for (DWORD i = 0; i < n; ++i) {
    const BYTE v = static_cast<BYTE>(static_cast<std::uint64_t>(i) * 255 / (n - 1));
    table[i] = RGBQUAD{v, v, v, 0};
  }
  return true;
}

bool IsCreatableCode(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row && row->creatable;
}

std::atomic<std::uint64_t> g_ullDibAllocations{0};

// Returns uninitialised memory, or null on failure; the caller fills in the header. Only
// successful allocations are counted, and relaxed order is enough because no other data depends on
// the counter.
BITMAPINFOHEADER* AllocBlock(std::uint64_t bytes) noexcept {
  // Where size_t is 32 bits, the cast below would otherwise cut the size down and allocate too
  // little.
  if (bytes > SIZE_MAX) return nullptr;
  auto* block = static_cast<BITMAPINFOHEADER*>(std::malloc(static_cast<std::size_t>(bytes)));
  if (block) g_ullDibAllocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}

}  // namespace

bool IsPackedSizeCode(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row && row->size == QzSizeRule::PackedRows;
}

bool IsPlanarSizeCode(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row && row->size == QzSizeRule::Planes;
}

bool HasAddressableRows(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row && row->rows;
}

bool IsBottomUpCode(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row && row->bottomUp;
}

// A negative biHeight marks a top-down image, so the code alone does not decide the direction.
bool IsBottomUpDib(const BITMAPINFOHEADER* header) noexcept {
  return header && IsBottomUpCode(header->biCompression) && header->biHeight > 0;
}

WORD ChromaFactorX(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row ? row->fx : WORD{1};
}

WORD ChromaFactorY(DWORD code) noexcept {
  const QzPixelFormat* row = FindPixelFormat(code);
  return row ? row->fy : WORD{1};
}

// Rounds up so that an odd edge keeps its chroma sample: n = 5 with factor 2 gives 6 / 2 = 3. The
// mask works only for powers of two; a factor of 0 counts as 1.
std::uint64_t ChromaSamples(LONG n, WORD factor) noexcept {
  const std::uint64_t f = factor ? factor : 1;
  return ((AbsDim(n) + f - 1) & ~(f - 1)) / f;
}

// The sign of height does not matter. A 5 x -3 image at 24 bits takes 16 * 3 = 48 bytes; a planar
// 5 x 3 image with both factors 2 takes 15 + 2 * 3 * 2 = 27, and bitCount plays no part there.
std::uint64_t CalcImageSize(LONG width, LONG height, WORD bitCount, DWORD code) noexcept {
  const QzPixelFormat* format = FindPixelFormat(code);
  if (!format) return 0;
  switch (format->size) {
    case QzSizeRule::PackedRows: {
      const std::uint64_t row = PackedRowBytes(width, bitCount);
      const std::uint64_t rows = AbsDim(height);
      // Must come before the overflow test, which divides by rows.
      if (row == 0 || rows == 0) return 0;
      if (row > UINT64_MAX / rows) return 0;  // does not fit: no size
      return row * rows;
    }
    case QzSizeRule::Planes:
      // |w| * |h| <= 2^62 and each chroma plane <= 2^62: the sum stays below 2^64.
      return AbsDim(width) * AbsDim(height) +
             2 * ChromaSamples(width, format->fx) * ChromaSamples(height, format->fy);
    case QzSizeRule::None:
      break;
  }
  return 0;
}

std::uint64_t CalcImageSize(const BITMAPINFOHEADER* header) noexcept {
  if (!header) return 0;
  return CalcImageSize(header->biWidth, header->biHeight, header->biBitCount, header->biCompression);
}

// A nonzero biSizeImage is taken as it stands, without comparing it with the dimensions.
std::uint64_t GetDibImageSize(const BITMAPINFOHEADER* header) noexcept {
  if (!header) return 0;
  return header->biSizeImage ? header->biSizeImage : CalcImageSize(header);
}

DWORD CalcDibStride(const BITMAPINFOHEADER* header) noexcept {
  if (!header || !HasAddressableRows(header->biCompression)) return 0;
  const std::uint64_t row = PackedRowBytes(header->biWidth, header->biBitCount);
  return row > kMaxU32 ? 0 : static_cast<DWORD>(row);
}

// The stride is widened to 64 bits before negation, so even a row length above 2^31 keeps its
// value and sign.
std::int64_t CalcSignedStride(const BITMAPINFOHEADER* header) noexcept {
  const std::int64_t stride = CalcDibStride(header);
  return IsBottomUpDib(header) ? -stride : stride;
}

// For a bottom-up image the top row is the last one stored: width 3 at 24 bits has 96-bit rows, so
// with height 4 the result is 96 * 3 / 8 = 36 bytes past bits.
BYTE* GetFirstDisplayRow(const BITMAPINFOHEADER* header, void* bits) noexcept {
  auto* p = static_cast<BYTE*>(bits);
  if (!header || !IsBottomUpDib(header)) return p;
  if (header->biWidth <= 0 || !p) return nullptr;
  // The row length in bits rounded to 32, times (height - 1), in bytes; 64-bit, cannot wrap.
  const std::uint64_t rowBits =
      (static_cast<std::uint64_t>(header->biWidth) * header->biBitCount + 31) & ~std::uint64_t{31};
  return p + rowBits * static_cast<std::uint64_t>(header->biHeight - 1) / 8;
}

const BYTE* GetFirstDisplayRow(const BITMAPINFOHEADER* header, const void* bits) noexcept {
  return GetFirstDisplayRow(header, const_cast<void*>(bits));
}

std::uint64_t GetDibBitsOffset(const BITMAPINFOHEADER* header) noexcept {
  if (!header) return 0;
  return (header->biSize ? header->biSize : 40) + PaletteBytes(header);
}

BYTE* GetDibBits(BITMAPINFOHEADER* header) noexcept {
  if (!header) return nullptr;
  return reinterpret_cast<BYTE*>(header) + GetDibBitsOffset(header);
}

const BYTE* GetDibBits(const BITMAPINFOHEADER* header) noexcept {
  return GetDibBits(const_cast<BITMAPINFOHEADER*>(header));
}

std::uint64_t CalcDibSize(const BITMAPINFOHEADER* header) noexcept {
  if (!header) return 0;
  return GetDibBitsOffset(header) + GetDibImageSize(header);
}

// biClrUsed wins when set. Otherwise depths below 16 imply a full table, so 4 bits give 16 entries
// and 24 bits give none.
DWORD GetDibPaletteCount(const BITMAPINFOHEADER* header) noexcept {
  if (!header) return 0;
  if (header->biClrUsed) return header->biClrUsed;
  return header->biBitCount < 16 ? DWORD{1} << header->biBitCount : 0;
}

bool InitDibHeader(BITMAPINFOHEADER* header, LONG width, LONG height, WORD bitCount, DWORD clrUsed,
                   bool greyPalette) noexcept {
  if (!header || width <= 0 || height == 0) return false;
  const std::uint64_t row = PackedRowBytes(width, bitCount);
  // A row length beyond 32 bits is replaced by the largest value before multiplying, which keeps
  // the product within 64 bits.
  const std::uint64_t size = row > kMaxU32 ? UINT64_MAX : row * AbsDim(height);  // <= 2^63
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biWidth = width;
  header->biHeight = height;
  header->biPlanes = 1;
  header->biBitCount = bitCount;
  header->biCompression = BI_RGB;
  // An image size too large for the field is stored as 0xFFFFFFFF instead of being cut to its low
  // 32 bits.
  header->biSizeImage = size >= (kMaxU32 + 1) ? 0xFFFFFFFFu : static_cast<DWORD>(size);
  header->biXPelsPerMeter = 0;
  header->biYPelsPerMeter = 0;
  header->biClrUsed = clrUsed;
  header->biClrImportant = 0;
  return greyPalette ? FillGreyPalette(header) : true;
}

// The caller's imageSize is used without checking it against the dimensions. The result belongs to
// the caller, who releases it with FreeDib.
BITMAPINFOHEADER* CreateDibSized(LONG width, LONG height, WORD bitCount, DWORD code, DWORD imageSize,
                                 DWORD paletteCount, DWORD /*tag*/, const char* /*file*/, LONG /*line*/) noexcept {
  if (width <= 0 || height == 0 || imageSize == 0) return nullptr;
  BITMAPINFOHEADER* block = AllocBlock(40 + static_cast<std::uint64_t>(paletteCount) * 4 + imageSize);
  if (!block) return nullptr;
  // Cannot fail, since the same dimension checks have passed above. It must run first because it
  // writes BI_RGB, its own image size and a zero colour count, which the next lines replace.
  InitDibHeader(block, width, height, bitCount, 0, false);
  block->biCompression = code;
  block->biSizeImage = imageSize;
  block->biClrUsed = paletteCount;
  return block;
}

BITMAPINFOHEADER* CreateDib(LONG width, LONG height, WORD bitCount, DWORD code, DWORD options, DWORD tag,
                            const char* file, LONG line) noexcept {
  if (!IsCreatableCode(code)) return nullptr;
  if (width <= 0 || height == 0 || bitCount == 0) return nullptr;
  BITMAPINFOHEADER* block = nullptr;
  // Sized with BI_RGB whatever the code is, so width, height and bitCount alone decide the number
  // of pixel bytes.
  const std::uint64_t size = CalcImageSize(width, height, bitCount, BI_RGB);
  // A size beyond 32 bits cannot be described by biSizeImage: such a block would be smaller
  // than its own geometry, so it is refused (0 means the product did not fit 64 bits).
  if (size == 0 || size > kMaxU32) return nullptr;
  if (bitCount <= 8 && (options & QZ_DIB_GREY_PALETTE)) {
    // One entry for each pixel value: 8 bits give 256 entries, or 1024 bytes. CreateDibSized
    // records the count in biClrUsed, which FillGreyPalette then reads.
    const DWORD paletteCount = DWORD{1} << bitCount;
    block = CreateDibSized(width, height, bitCount, BI_RGB, static_cast<DWORD>(size), paletteCount, tag, file, line);
    if (!block) return nullptr;
    if (!FillGreyPalette(block)) {
      FreeDib(block, tag);
      return nullptr;
    }
  } else {
    // A BI_BITFIELDS block holds its three colour masks between header and pixels (zero until
    // the caller sets them), where GetDibBits and CalcDibSize count them.
    const std::uint64_t masks = code == QZ_CODE_BITFIELDS ? 12 : 0;
    block = AllocBlock(40 + masks + size);
    if (!block) return nullptr;
    InitDibHeader(block, width, height, bitCount, 0, false);
    std::memset(reinterpret_cast<BYTE*>(block) + 40, 0, static_cast<std::size_t>(masks));
  }
  // Written last because both branches leave BI_RGB in the header.
  block->biCompression = code;
  return block;
}

void FreeDib(BITMAPINFOHEADER* block, DWORD /*tag*/) noexcept { std::free(block); }

std::uint64_t GetDibAllocationCount() noexcept { return g_ullDibAllocations.load(std::memory_order_relaxed); }
