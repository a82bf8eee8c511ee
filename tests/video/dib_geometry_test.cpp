// Colour codes, image sizes, row geometry and bitmap blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "video/DibGeometry.h"

namespace {

// Zero-fills the header first, so clrUsed and sizeImage left at 0 make the functions under test
// work out palette and image size from the other fields. The optional arguments come as clrUsed,
// then sizeImage: Header(4, 2, 24, QZ_CODE_RGB, 0, 100) sets biSizeImage to 100, not the palette
// count.
BITMAPINFOHEADER Header(LONG w, LONG h, WORD bits, DWORD code, DWORD clrUsed = 0, DWORD sizeImage = 0) {
  BITMAPINFOHEADER bh{};
  bh.biSize = 40;
  bh.biWidth = w;
  bh.biHeight = h;
  bh.biPlanes = 1;
  bh.biBitCount = bits;
  bh.biCompression = code;
  bh.biClrUsed = clrUsed;
  bh.biSizeImage = sizeImage;
  return bh;
}

// Hands the block back through FreeDib when a DibPtr goes out of scope, so an ASSERT that leaves a
// test early does not leak it.
struct DibDeleter {
  void operator()(BITMAPINFOHEADER* p) const { FreeDib(p, 18); }
};
using DibPtr = std::unique_ptr<BITMAPINFOHEADER, DibDeleter>;

// One row of expectations per code. A size720x576 of 0 means that CalcImageSize has no size for
// the code, as with BI_JPEG, Y411 and Y440; it does not mean an empty picture.
struct CodeCase {
  const char* name;
  DWORD code;
  WORD fx, fy;
  bool rows;      // rows addressable
  bool bottomUp;  // bottom-up when biHeight > 0
  WORD bits;      // a typical bit count
  std::uint64_t size720x576;
};

// Every code the system knows, with its class and the size of a 720 x 576 image.
const CodeCase kCodes[] = {
    {"BI_RGB", QZ_CODE_RGB, 1, 1, true, true, 24, 2160ull * 576},
    {"BI_BITFIELDS", QZ_CODE_BITFIELDS, 1, 1, true, false, 32, 2880ull * 576},
    {"BI_JPEG", QZ_CODE_JPEG, 1, 1, false, false, 12, 0},
    {"RGB8", QZ_CODE_RGB8, 1, 1, true, true, 8, 720ull * 576},
    {"RGB24", QZ_CODE_RGB24, 1, 1, true, true, 24, 2160ull * 576},
    {"RGBA", QZ_CODE_RGBA, 1, 1, true, false, 32, 2880ull * 576},
    {"YUY2", QZ_CODE_YUY2, 2, 1, true, false, 16, 829440},
    {"YUYV", QZ_CODE_YUYV, 2, 1, true, false, 16, 829440},
    {"YUNV", QZ_CODE_YUNV, 2, 1, true, false, 16, 829440},
    {"V422", QZ_CODE_V422, 2, 1, true, false, 16, 829440},
    {"UYVY", QZ_CODE_UYVY, 1, 1, false, false, 16, 829440},
    {"UYNV", QZ_CODE_UYNV, 1, 1, false, false, 16, 829440},
    {"Y422", QZ_CODE_Y422, 1, 1, false, false, 16, 829440},
    {"YVYU", QZ_CODE_YVYU, 1, 1, false, false, 16, 829440},
    {"VYUY", QZ_CODE_VYUY, 1, 1, false, false, 16, 829440},
    {"YV12", QZ_CODE_YV12, 2, 2, false, false, 12, 622080},
    {"I420", QZ_CODE_I420, 2, 2, false, false, 12, 622080},
    {"IYUV", QZ_CODE_IYUV, 2, 2, false, false, 12, 622080},
    {"NV12", QZ_CODE_NV12, 2, 2, false, false, 12, 622080},
    {"YV16", QZ_CODE_YV16, 2, 1, false, false, 16, 414720ull * 2},
    {"YV24", QZ_CODE_YV24, 1, 1, false, false, 24, 414720ull * 3},
    {"YVU9", QZ_CODE_YVU9, 4, 4, false, false, 9, 414720 + 2 * 180 * 144},
    {"Y411", QZ_CODE_Y411, 1, 1, false, false, 12, 0},
    {"Y440", QZ_CODE_Y440, 1, 1, false, false, 16, 0},
};

// Pins a few code values as literals, then runs the table through each query. The codes are four
// characters with the first in the low byte: 0x32595559 holds 59 55 59 32, which reads YUY2.
TEST(ColourCodes, ValuesFactorsClassesAndSizes) {
  EXPECT_EQ(QZ_CODE_YUY2, 0x32595559u);
  EXPECT_EQ(QZ_CODE_YV12, 0x32315659u);
  EXPECT_EQ(QZ_CODE_RGBA, 0x41424752u);
  EXPECT_EQ(QZ_CODE_V422, 0x32323456u);
  EXPECT_EQ(QZ_CODE_YVU9, 0x39555659u);
  // The loop takes its codes from the same constants as the functions under test, so the literals
  // above are what would expose a changed constant.
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChromaFactorX(c.code), c.fx);
    EXPECT_EQ(ChromaFactorY(c.code), c.fy);
    EXPECT_EQ(HasAddressableRows(c.code), c.rows);
    EXPECT_EQ(IsBottomUpCode(c.code), c.bottomUp);
    EXPECT_EQ(CalcImageSize(720, 576, c.bits, c.code), c.size720x576);
    BITMAPINFOHEADER bh = Header(720, 576, c.bits, c.code);
    // The header overload has to agree with the four-argument one. biSizeImage is 0 here, so the
    // answer can only come from the dimensions, bit count and code.
    EXPECT_EQ(CalcImageSize(&bh), c.size720x576);
    // Rows of 720 pixels are 4-byte aligned for every bit count here.
    EXPECT_EQ(CalcDibStride(&bh), c.rows ? 720u * c.bits / 8 : 0u);
  }
  // An unknown code falls back to a chroma factor of 1 rather than 0, so a caller that divides by
  // the factor does not divide by zero.
  EXPECT_EQ(ChromaFactorX(0x12345678u), 1);
  EXPECT_EQ(CalcImageSize(720, 576, 16, 0x12345678u), 0u) << "unknown code has no size";
}

// Packed and planar codes treat odd input differently. A packed width of 0 or less gives size 0,
// while planar sizes use absolute values. Padding is per row: 722 pixels of 24 bits take 2166
// bytes, rounded up to 2168. Planar chroma rounds up per axis: 721 x 577 in YV12 has two chroma
// planes of 361 x 289.
TEST(ColourCodes, ImageSizeEdgeCases) {
  struct Case {
    const char* name;
    LONG w, h;
    WORD bits;
    DWORD code;
    std::uint64_t size;
  } cases[] = {
      {"packed rows padded to 4", 722, 3, 24, QZ_CODE_RGB, 2168 * 3},
      {"packed zero width", 0, 576, 16, QZ_CODE_YUY2, 0},
      {"packed negative width", -720, 576, 16, QZ_CODE_YUY2, 0},
      {"packed negative height uses |h|", 720, -576, 16, QZ_CODE_YUY2, 829440},
      {"planar negative dims use |w| |h|", -720, -576, 12, QZ_CODE_YV12, 622080},
      {"planar odd dims round chroma up", 721, 577, 12, QZ_CODE_YV12, 721 * 577 + 2 * 361 * 289},
      {"planar ignores the bit count", 720, 576, 0, QZ_CODE_YV12, 622080},
      {"NV12 odd dims", 3, 3, 12, QZ_CODE_NV12, 9 + 2 * 2 * 2},
      {"YVU9 rounds chroma to 4", 5, 5, 9, QZ_CODE_YVU9, 25 + 2 * 2 * 2},
      {"UYVY rounds rows up to 4", 3, 2, 16, QZ_CODE_UYVY, 8 * 2},
      {"largest planar size does not wrap", INT32_MIN, INT32_MIN, 24, QZ_CODE_YV24,
       (1ull << 62) * 3},
      {"packed product beyond 64 bits gives 0", INT32_MAX, INT32_MIN, 65535, QZ_CODE_RGB, 0},
      {"packed product just fitting 64 bits", INT32_MAX, INT32_MAX, 32,
       QZ_CODE_RGBA, 8589934588ull * 2147483647ull},
  };
  // The extreme rows sit on both sides of the 64-bit limit. 8589934588 * 2147483647 is 2^64 - 2^34
  // + 4 and must come out exact, while 65535 bits per pixel at the largest dimensions exceeds 2^64
  // and must give 0 instead of a wrapped product.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalcImageSize(c.w, c.h, c.bits, c.code), c.size);
  }
}

// The signed stride is what a reader adds to get from one displayed row to the next, so it is
// negative for bottom-up images. Their first displayed row is the last one in memory, at stride *
// (height - 1): 2160 * 575 for the 24-bit case. A negative biHeight turns BI_RGB top-down; RGBA,
// BITFIELDS and YUY2 are top-down even with a positive one.
TEST(RowGeometry, OrientationStrideAndFirstRow) {
  // Serves as a base address only: the test measures distances from it and touches no pixels.
  alignas(4) static BYTE bits[16];
  struct Case {
    const char* name;
    BITMAPINFOHEADER bh;
    DWORD stride;
    std::int64_t signedStride;
    // An offset of 0 is a real expectation, for top-down images and for codes without addressable
    // rows, so null needs a value of its own.
    std::ptrdiff_t firstRowOffset;  // -1: null
  } cases[] = {
      {"BI_RGB 24 bottom-up", Header(720, 576, 24, QZ_CODE_RGB), 2160, -2160, 2160 * 575},
      {"BI_RGB 24 top-down", Header(720, -576, 24, QZ_CODE_RGB), 2160, 2160, 0},
      {"RGB24 code bottom-up", Header(5, 7, 24, QZ_CODE_RGB24), 16, -16, 16 * 6},
      {"RGB8 code bottom-up", Header(5, 3, 8, QZ_CODE_RGB8), 8, -8, 16},
      {"RGBA always top-down", Header(720, 576, 32, QZ_CODE_RGBA), 2880, 2880, 0},
      {"BITFIELDS always top-down", Header(4, 4, 32, QZ_CODE_BITFIELDS), 16, 16, 0},
      {"YUY2 always top-down", Header(720, 576, 16, QZ_CODE_YUY2), 1440, 1440, 0},
      {"UYVY has no addressable rows", Header(720, 576, 16, QZ_CODE_UYVY), 0, 0, 0},
      {"YV12 has no addressable rows", Header(720, 576, 12, QZ_CODE_YV12), 0, 0, 0},
      {"bottom-up with width 0: null first row", Header(0, 5, 24, QZ_CODE_RGB), 0, 0, -1},
      {"negative width counts as 0", Header(-8, 5, 24, QZ_CODE_RGB), 0, 0, -1},
      {"row length beyond 32 bits gives 0", Header(INT32_MAX, -2, 65535, QZ_CODE_RGB), 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalcDibStride(&c.bh), c.stride);
    EXPECT_EQ(CalcSignedStride(&c.bh), c.signedStride);
    BYTE* first = GetFirstDisplayRow(&c.bh, bits);
    // A stride of 0 leads to null only for bottom-up images. Width 0 with height 5 expects null,
    // but the overlong row with height -2 is top-down and gets the bits back unchanged.
    if (c.firstRowOffset < 0) {
      EXPECT_EQ(first, nullptr);
    } else {
      EXPECT_EQ(first - bits, c.firstRowOffset);
    }
  }
  // Null bits must stay null; adding the bottom-up offset of 2160 * 575 would turn them into a
  // pointer that passes a null check.
  BITMAPINFOHEADER bu = Header(720, 576, 24, QZ_CODE_RGB);
  EXPECT_EQ(GetFirstDisplayRow(&bu, static_cast<void*>(nullptr)), nullptr) << "bottom-up with null bits";
  EXPECT_EQ(GetFirstDisplayRow(nullptr, bits), bits) << "null header gives the bits back";
  EXPECT_EQ(CalcDibStride(nullptr), 0u);
  // A bottom-up offset far beyond 32 bits is computed without wrapping.
  BITMAPINFOHEADER big = Header(65536, 65536, 32, QZ_CODE_RGB);
  // The stride is 65536 * 4 = 262144, so the offset is 17179607040, about four times what 32 bits
  // can hold.
  EXPECT_EQ(GetFirstDisplayRow(&big, bits) - bits, std::ptrdiff_t{262144} * 65535);
}

// A block is the header, then colour masks or a colour table, then the pixels. The table checks
// that offset, pixel pointer and total size agree on that layout. With BITFIELDS the 12 mask bytes
// set the offset: biClrUsed 7 is still reported as the palette count but adds no 28 bytes.
TEST(BitmapBlock, BitsOffsetSizeAndPaletteCount) {
  struct Case {
    const char* name;
    BITMAPINFOHEADER bh;
    // dibSize is bitsOffset plus the image bytes: a 4 x 2 image of 24 bits has two rows of 12
    // bytes, so 40 + 24.
    std::uint64_t bitsOffset, dibSize;
    DWORD paletteCount;
  } cases[] = {
      {"24-bit without table", Header(4, 2, 24, QZ_CODE_RGB), 40, 40 + 24, 0},
      {"8-bit with 256 entries", Header(4, 2, 8, QZ_CODE_RGB, 256), 40 + 1024, 40 + 1024 + 8, 256},
      {"8-bit without entries: count from bit count", Header(4, 2, 8, QZ_CODE_RGB), 40, 48, 256},
      {"4-bit", Header(8, 1, 4, QZ_CODE_RGB), 40, 44, 16},
      {"BITFIELDS has 12 mask bytes", Header(1, 1, 32, QZ_CODE_BITFIELDS, 7), 52, 56, 7},
      {"biSizeImage wins over the computed size", Header(4, 2, 24, QZ_CODE_RGB, 0, 100), 40, 140, 0},
      {"16-bit has no implied palette", Header(2, 2, 16, QZ_CODE_YUY2), 40, 48, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetDibBitsOffset(&c.bh), c.bitsOffset);
    EXPECT_EQ(GetDibBits(&c.bh) - reinterpret_cast<BYTE*>(&c.bh), static_cast<std::ptrdiff_t>(c.bitsOffset));
    // A non-zero biSizeImage replaces the computed size: the 4 x 2 image with biSizeImage 100
    // totals 140, though its rows need just 24 bytes.
    EXPECT_EQ(CalcDibSize(&c.bh), c.dibSize);
    // The palette count and the offset may disagree on purpose. An 8-bit header with biClrUsed 0
    // reports 2^8 = 256 colours, yet its pixels start at 40 because no table is stored.
    EXPECT_EQ(GetDibPaletteCount(&c.bh), c.paletteCount);
  }
  // Without the substitute value the pixels would appear to start at the header itself.
  BITMAPINFOHEADER zeroSize = Header(4, 2, 24, QZ_CODE_RGB);
  zeroSize.biSize = 0;
  EXPECT_EQ(GetDibBitsOffset(&zeroSize), 40u) << "biSize 0 counts as 40";
  // A null header is answered with null or 0, so callers may chain these functions without a check
  // of their own.
  EXPECT_EQ(GetDibBits(static_cast<BITMAPINFOHEADER*>(nullptr)), nullptr);
  EXPECT_EQ(CalcDibSize(nullptr), 0u);
  EXPECT_EQ(GetDibPaletteCount(nullptr), 0u);
}

// InitDibHeader fills memory the caller owns. With the grey option it also writes the colour table
// right behind the header, so the caller must provide that room.
TEST(BitmapBlock, InitDibHeader) {
  // Room for the header and four entries of 4 bytes, which is what the 2-bit grey ramp below
  // writes.
  alignas(4) BYTE buf[40 + 4 * 4]{};
  auto* bh = reinterpret_cast<BITMAPINFOHEADER*>(buf);
  ASSERT_TRUE(InitDibHeader(bh, 5, -3, 24, 0, false));
  EXPECT_EQ(bh->biSize, 40u);
  EXPECT_EQ(bh->biPlanes, 1);
  EXPECT_EQ(bh->biCompression, static_cast<DWORD>(BI_RGB));
  // The size uses the absolute height: 5 pixels of 24 bits take 15 bytes, padded to 16, times 3
  // rows. The height field itself keeps its sign, so the image stays top-down.
  EXPECT_EQ(bh->biSizeImage, 16u * 3);
  EXPECT_EQ(bh->biHeight, -3);

  // Grey ramp over n entries: i * 255 / (n - 1).
  ASSERT_TRUE(InitDibHeader(bh, 4, 1, 2, 0, true));
  const BYTE* table = buf + 40;
  // Two bits give n = 4 entries in steps of 255 / 3 = 85. Each entry is blue, green, red and a
  // reserved byte of 0.
  const BYTE expected[] = {0, 0, 0, 0, 85, 85, 85, 0, 170, 170, 170, 0, 255, 255, 255, 0};
  EXPECT_EQ(std::memcmp(table, expected, sizeof expected), 0);

  struct Bad {
    const char* reason;
    LONG w, h;
    WORD bits;
  } bad[] = {{"width 0", 0, 4, 24}, {"negative width", -1, 4, 24}, {"height 0", 4, 0, 24}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reason);
    // The nines are a recognisable old value: a refused call must fail before it writes the new
    // width.
    BITMAPINFOHEADER untouched = Header(9, 9, 9, 9);
    EXPECT_FALSE(InitDibHeader(&untouched, b.w, b.h, b.bits, 0, false));
    EXPECT_EQ(untouched.biWidth, 9) << "header untouched";
  }
  EXPECT_FALSE(InitDibHeader(nullptr, 4, 4, 24, 0, false));
  // Bit count 0 means 2^0 = 1 entry, for which the ramp formula would divide by n - 1 = 0.
  EXPECT_FALSE(InitDibHeader(bh, 4, 4, 0, 0, true)) << "a one-entry grey ramp is refused";
  // 2^31 - 1 rows of 4 bytes: the header's size field saturates instead of wrapping.
  ASSERT_TRUE(InitDibHeader(bh, 1, INT32_MAX, 32, 0, false));
  EXPECT_EQ(bh->biSizeImage, 0xFFFFFFFFu);
  // 0x3FFFFFFF rows of 4 bytes make 0xFFFFFFFC, the largest multiple of 4 that fits the field. It
  // must be stored exactly, so the limit applies only above it.
  ASSERT_TRUE(InitDibHeader(bh, 1, 0x3FFFFFFF, 32, 0, false));
  EXPECT_EQ(bh->biSizeImage, 0xFFFFFFFCu);
}

// CreateDib allocates the block and sizes it from width, height and bit count alone; the code is
// checked and stored but does not shape the size. Layouts whose size depends on the code go
// through CreateDibSized.
TEST(BitmapBlock, CreateDibCodesAndLayout) {
  // These are the codes of kCodes without BI_JPEG and YV24. Y411 and Y440 are accepted although
  // CalcImageSize gives 0 for them.
  const DWORD accepted[] = {QZ_CODE_RGB,  QZ_CODE_BITFIELDS, QZ_CODE_I420, QZ_CODE_Y440, QZ_CODE_Y411, QZ_CODE_NV12,
                            QZ_CODE_YV12, QZ_CODE_V422,      QZ_CODE_Y422, QZ_CODE_YUY2, QZ_CODE_YV16, QZ_CODE_YVU9,
                            QZ_CODE_YUYV, QZ_CODE_RGBA,      QZ_CODE_YVYU, QZ_CODE_YUNV, QZ_CODE_UYNV, QZ_CODE_IYUV,
                            QZ_CODE_VYUY, QZ_CODE_UYVY,      QZ_CODE_RGB8, QZ_CODE_RGB24};
  for (DWORD code : accepted) {
    SCOPED_TRACE(testing::Message() << std::hex << code);
    DibPtr dib(CreateDib(16, 4, 16, code, 0, 18, __FILE__, __LINE__));
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib->biCompression, code);
    // 16 pixels of 16 bits make 32 bytes per row for each code, planar ones included. By its own
    // layout a 16 x 4 YV12 image would need only 64 + 2 * 16 = 96 bytes.
    EXPECT_EQ(dib->biSizeImage, 32u * 4) << "sized as packed BI_RGB rows";
  }
  struct Bad {
    const char* reason;
    LONG w, h;
    WORD bits;
    DWORD code;
    DWORD options;
  } bad[] = {
      {"YV24 is not creatable", 16, 4, 24, QZ_CODE_YV24, 0},
      {"BI_JPEG is not creatable", 16, 4, 12, QZ_CODE_JPEG, 0},
      {"unknown code", 16, 4, 16, 0x12345678u, 0},
      {"width 0", 0, 4, 8, QZ_CODE_RGB, 0},
      {"height 0", 4, 0, 8, QZ_CODE_RGB, 0},
      {"bit count 0", 4, 4, 0, QZ_CODE_RGB, 0},
      {"bit count 0 with grey table", 4, 4, 0, QZ_CODE_RGB, 1},
      {"image beyond 32 bits", 65536, 65536, 8, QZ_CODE_RGB, 0},
      {"palettised image beyond 32 bits", 65536, 65536, 8, QZ_CODE_RGB, 1},
      {"image beyond 64 bits", INT32_MAX, INT32_MIN, 65535, QZ_CODE_RGB, 0},
  };
  // CreateDib is stricter than InitDibHeader about size. 65536 x 65536 bytes is 2^32, one more
  // than biSizeImage can hold, and is refused here, where InitDibHeader would store a saturated
  // value.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reason);
    EXPECT_EQ(CreateDib(b.w, b.h, b.bits, b.code, b.options, 18, __FILE__, __LINE__), nullptr);
  }

  // 8 bits without options: no colour table, pixels straight after the header.
  DibPtr plain(CreateDib(5, 3, 8, QZ_CODE_RGB, 0, 18, __FILE__, __LINE__));
  ASSERT_NE(plain, nullptr);
  // biClrUsed must stay 0 because it decides where the pixels start; a count of 256 without a
  // stored table would move them 1024 bytes on.
  EXPECT_EQ(plain->biClrUsed, 0u);
  EXPECT_EQ(GetDibBits(plain.get()) - reinterpret_cast<BYTE*>(plain.get()), 40);
  EXPECT_EQ(plain->biSizeImage, 8u * 3);

  // 8 bits with a grey table: 256 entries ramping 0..255, pixels after the table.
  DibPtr grey(CreateDib(5, 3, 8, QZ_CODE_RGB8, QZ_DIB_GREY_PALETTE, 17, __FILE__, __LINE__));
  ASSERT_NE(grey, nullptr);
  EXPECT_EQ(grey->biClrUsed, 256u);
  EXPECT_EQ(grey->biCompression, QZ_CODE_RGB8);
  // Adding 1 to the header pointer steps over its 40 bytes to the first table entry.
  const auto* table = reinterpret_cast<const RGBQUAD*>(grey.get() + 1);
  // With 256 entries the ramp i * 255 / 255 is i itself, so the samples at both ends and in
  // between can be compared with their index.
  for (int i : {0, 1, 128, 255}) {
    EXPECT_EQ(table[i].rgbRed, i);
    EXPECT_EQ(table[i].rgbBlue, i);
    EXPECT_EQ(table[i].rgbReserved, 0);
  }
  EXPECT_EQ(GetDibBits(grey.get()) - reinterpret_cast<BYTE*>(grey.get()), 40 + 1024);
  EXPECT_EQ(CalcDibSize(grey.get()), 40u + 1024 + 24);

  // BI_BITFIELDS: the 12 mask bytes lie between header and pixels, inside the block (the
  // sanitizer build catches a block without room for them when its pixels are filled).
  DibPtr fields(CreateDib(5, 3, 16, QZ_CODE_BITFIELDS, 0, 18, __FILE__, __LINE__));
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(GetDibBits(fields.get()) - reinterpret_cast<BYTE*>(fields.get()), 40 + 12);
  // 5 pixels of 16 bits take 10 bytes, padded to 12, so the block holds 40 + 12 + 36 = 88 bytes.
  EXPECT_EQ(CalcDibSize(fields.get()), 40u + 12 + 12 * 3);
  const auto* masks = reinterpret_cast<const BYTE*>(fields.get()) + 40;
  // CreateDib leaves the masks at zero, so a caller that needs real channel masks has to fill them
  // in.
  EXPECT_EQ(std::count(masks, masks + 12, 0), 12);
  // Writes exactly biSizeImage bytes from the pixel pointer, which reaches the last byte of the
  // block.
  std::memset(GetDibBits(fields.get()), 0xAB, fields->biSizeImage);

  // Grey option ignored above 8 bits.
  DibPtr rgb(CreateDib(5, 3, 24, QZ_CODE_RGB, QZ_DIB_GREY_PALETTE, 18, __FILE__, __LINE__));
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(rgb->biClrUsed, 0u);
  // unique_ptr does not call its deleter for null, so FreeDib's handling of null needs this direct
  // call.
  FreeDib(nullptr, 18);
}

// CreateDibSized takes the image size and the number of palette entries from the caller instead of
// computing them, which is how a planar image gets a block of the right size.
TEST(BitmapBlock, CreateDibSized) {
  DibPtr dib(CreateDibSized(720, 576, 12, QZ_CODE_YV12, 622080, 0, 18, __FILE__, __LINE__));
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->biCompression, QZ_CODE_YV12);
  EXPECT_EQ(dib->biSizeImage, 622080u);
  EXPECT_EQ(dib->biBitCount, 12);
  EXPECT_EQ(CalcDibSize(dib.get()), 40u + 622080);
  static_cast<BYTE*>(GetDibBits(dib.get()))[622079] = 1;  // the whole image is addressable

  DibPtr pal(CreateDibSized(4, 4, 8, QZ_CODE_RGB, 16, 3, 18, __FILE__, __LINE__));
  ASSERT_NE(pal, nullptr);
  EXPECT_EQ(pal->biClrUsed, 3u);
  // Three entries of 4 bytes put the pixels 12 bytes after the header; the count need not match
  // the 256 colours that 8 bits allow.
  EXPECT_EQ(GetDibBits(pal.get()) - reinterpret_cast<BYTE*>(pal.get()), 40 + 12);

  // Size, width and height must each be non-zero even though the size is given separately; nothing
  // is computed in place of a missing one.
  EXPECT_EQ(CreateDibSized(4, 4, 8, QZ_CODE_RGB, 0, 0, 18, __FILE__, __LINE__), nullptr) << "image size 0";
  EXPECT_EQ(CreateDibSized(0, 4, 8, QZ_CODE_RGB, 16, 0, 18, __FILE__, __LINE__), nullptr) << "width 0";
  EXPECT_EQ(CreateDibSized(4, 0, 8, QZ_CODE_RGB, 16, 0, 18, __FILE__, __LINE__), nullptr) << "height 0";
}

}  // namespace
