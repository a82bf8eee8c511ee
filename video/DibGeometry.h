// Colour codes and bitmap blocks: the pure geometry of every image in the system. A bitmap block
// is one heap allocation holding a 40-byte BITMAPINFOHEADER, an optional colour table and the
// pixels. Nothing here logs or keeps state; a null header gives 0, null or false (and
// GetFirstDisplayRow the address it was given). Sizes are computed in 64 bits and never wrap:
// a size that does not fit its result gives 0. What a colour code is comes from its row in
// video/PixelFormat.h.
#pragma once

#include <cstdint>

#include "platform/qzwin.h"
#include "video/PixelFormat.h"

// Options of CreateDib.
inline constexpr DWORD QZ_DIB_GREY_PALETTE = 0x1;

// ---- Code classes ---------------------------------------------------------------------------
// Sized as packed rows (row length rounded up to 4 bytes, times |height|).
bool IsPackedSizeCode(DWORD code) noexcept;
// Sized as a Y plane plus two chroma planes.
bool IsPlanarSizeCode(DWORD code) noexcept;
// Rows can be addressed with CalcDibStride (RGB codes, "RGBA" and the "YUY2" family).
bool HasAddressableRows(DWORD code) noexcept;
// Bottom-up when biHeight > 0 (BI_RGB, RGB8 and RGB24 codes).
bool IsBottomUpCode(DWORD code) noexcept;
// True for a header whose rows are addressable and run bottom-up.
bool IsBottomUpDib(const BITMAPINFOHEADER* header) noexcept;

WORD ChromaFactorX(DWORD code) noexcept;
WORD ChromaFactorY(DWORD code) noexcept;

// ceil(|n| / factor) for a power-of-two factor, without overflow.
std::uint64_t ChromaSamples(LONG n, WORD factor) noexcept;
// |n| as a 64-bit value (|INT32_MIN| included).
inline std::uint64_t AbsDim(LONG n) noexcept {
  return n < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(n)) : static_cast<std::uint64_t>(n);
}

// Bytes of pixel data for an image of these dimensions; 0 for codes without pixel geometry, for a
// packed image of width <= 0 and for a size that does not fit 64 bits.
std::uint64_t CalcImageSize(LONG width, LONG height, WORD bitCount, DWORD code) noexcept;
std::uint64_t CalcImageSize(const BITMAPINFOHEADER* header) noexcept;
// The header's image size: biSizeImage, or CalcImageSize when that is 0.
std::uint64_t GetDibImageSize(const BITMAPINFOHEADER* header) noexcept;

// Row length in bytes, padded to 4 (0 for codes without addressable rows and for a row length
// that does not fit 32 bits).
DWORD CalcDibStride(const BITMAPINFOHEADER* header) noexcept;
// Step from one display row to the next: negative for bottom-up images.
std::int64_t CalcSignedStride(const BITMAPINFOHEADER* header) noexcept;
// Address of the top display row: the last row in memory for a bottom-up image (null when
// biWidth <= 0 or bits is null), bits otherwise.
BYTE* GetFirstDisplayRow(const BITMAPINFOHEADER* header, void* bits) noexcept;
const BYTE* GetFirstDisplayRow(const BITMAPINFOHEADER* header, const void* bits) noexcept;

// Header length (biSize, 40 when 0) plus colour-table bytes.
std::uint64_t GetDibBitsOffset(const BITMAPINFOHEADER* header) noexcept;
BYTE* GetDibBits(BITMAPINFOHEADER* header) noexcept;
const BYTE* GetDibBits(const BITMAPINFOHEADER* header) noexcept;
std::uint64_t CalcDibSize(const BITMAPINFOHEADER* header) noexcept;
DWORD GetDibPaletteCount(const BITMAPINFOHEADER* header) noexcept;

// ---- Bitmap blocks ---------------------------------------------------------------------------
// Writes a BI_RGB header (and a grey colour table after it when greyPalette is set). False, with
// the header untouched, for a null header, width <= 0 or height 0; false when a grey table of
// fewer than two entries is asked for.
bool InitDibHeader(BITMAPINFOHEADER* header, LONG width, LONG height, WORD bitCount, DWORD clrUsed,
                   bool greyPalette) noexcept;
// A block with the given image size and colour-table entries; the pixels are not initialised.
BITMAPINFOHEADER* CreateDibSized(LONG width, LONG height, WORD bitCount, DWORD code, DWORD imageSize,
                                 DWORD paletteCount, DWORD tag, const char* file, LONG line) noexcept;
// A block for one of the 22 codes CreateDib knows; options bit 0 asks for a grey colour table
// (bit counts up to 8). Null for other codes, bad dimensions, sizes beyond 32 bits or no memory.
BITMAPINFOHEADER* CreateDib(LONG width, LONG height, WORD bitCount, DWORD code, DWORD options, DWORD tag,
                            const char* file, LONG line) noexcept;
// Frees a block made by CreateDib or CreateDibSized; null is allowed.
void FreeDib(BITMAPINFOHEADER* block, DWORD tag) noexcept;
// Bitmap blocks allocated by this process so far (a diagnostic for tests and benchmarks).
std::uint64_t GetDibAllocationCount() noexcept;
