// Solid fills, YV12 to YUY2 conversion and field weaving.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "video/DibGeometry.h"
#include "video/PixelOps.h"

namespace {

// Colours are laid out as in a COLORREF, with red in the lowest byte, so 0x0000FF is red. Magenta
// serves in most layout tests because its Y, U and V all differ (107, 202, 222), which exposes
// swapped planes or bytes.
constexpr DWORD kBlack = 0x000000, kMagenta = 0xFF00FF, kRed = 0x0000FF, kWhite = 0xFFFFFF;
// Differs from the 0xEE that images are filled with by default, so guard and untouched image bytes
// can be told apart.
constexpr BYTE kGuard = 0x5A;

// A bitmap block in a vector with guard bytes behind the image.
struct Image {
  BITMAPINFOHEADER h{};
  std::vector<BYTE> bytes;  // image + guard
  std::size_t imageSize = 0;

  // A sizeImage of 0 means the size is computed from the header. Any other value is taken as
  // given, which lets a test declare less than the geometry needs.
  Image(LONG w, LONG hgt, WORD bits, DWORD code, DWORD sizeImage = 0, BYTE init = 0xEE) {
    h.biSize = 40;
    h.biWidth = w;
    h.biHeight = hgt;
    h.biPlanes = 1;
    h.biBitCount = bits;
    h.biCompression = code;
    // CalcImageSize reads the header, so this has to follow the other fields.
    h.biSizeImage = sizeImage ? sizeImage : static_cast<DWORD>(CalcImageSize(&h));
    imageSize = h.biSizeImage;
    // The buffer is sized by biSizeImage and not by the geometry, so a write just past the
    // declared size lands in the 64 guard bytes.
    bytes.assign(imageSize + 64, init);
    std::memset(bytes.data() + imageSize, kGuard, 64);
  }
  BYTE* bits() { return bytes.data(); }
  bool GuardIntact() const {
    for (std::size_t i = imageSize; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
};

using Runs = std::vector<std::pair<BYTE, std::size_t>>;
// Run-length form of n bytes: 107, 107, 202 becomes {107, 2}, {202, 1}. A whole image can then be
// compared with a short list, and a failure prints that list instead of every byte. For n = 0 the
// list is empty.
Runs RunsOf(const BYTE* p, std::size_t n) {
  Runs runs;
  for (std::size_t i = 0; i < n; ++i) {
    if (!runs.empty() && runs.back().first == p[i])
      ++runs.back().second;
    else
      runs.push_back({p[i], 1});
  }
  return runs;
}

TEST(FillImage, ColourConversion) {
  struct Case {
    DWORD colour;
    // Black and white land on the limits 16 and 235 of video-range luma, with neutral chroma at
    // 128.
    BYTE y, u, v;
  } cases[] = {{kBlack, 16, 128, 128}, {kMagenta, 107, 202, 222}, {kWhite, 235, 128, 128}, {kRed, 82, 90, 240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    const QzYuv yuv = RgbToYuv(c.colour);
    EXPECT_EQ(yuv.y, c.y);
    EXPECT_EQ(yuv.u, c.u);
    EXPECT_EQ(yuv.v, c.v);
  }
}

TEST(FillImage, PlanarPlaneOrder) {
  const std::size_t luma = 720 * 576;
  struct Case {
    const char* name;
    DWORD code;
    WORD bits;
    // The runs add up to the whole image. For 720x576 luma is 414720 bytes, and a YV12 chroma
    // plane is a quarter of that, 103680. A run of 0xEE means the code was left alone, a run of 0
    // that the image was cleared instead of coloured.
    Runs expected;
  } cases[] = {
      {"YV12: Y, V, U", QZ_CODE_YV12, 12, {{107, luma}, {222, luma / 4}, {202, luma / 4}}},
      {"I420: Y, U, V", QZ_CODE_I420, 12, {{107, luma}, {202, luma / 4}, {222, luma / 4}}},
      {"IYUV: Y, U, V", QZ_CODE_IYUV, 12, {{107, luma}, {202, luma / 4}, {222, luma / 4}}},
      {"YV16: Y, U, V", QZ_CODE_YV16, 16, {{107, luma}, {202, luma / 2}, {222, luma / 2}}},
      {"YV24: Y, U, V", QZ_CODE_YV24, 24, {{107, luma}, {202, luma}, {222, luma}}},
      {"YVU9 is not filled", QZ_CODE_YVU9, 9, {{0xEE, luma + 2 * 180 * 144}}},
      {"YV12 at a wrong bit count is cleared", QZ_CODE_YV12, 16, {{0, luma + luma / 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is requested at 12 bits for every case, while the header carries the case's own bit
    // count. The planar code settles the size: YV16 still gives 414720 + 2 * 207360 = 829440
    // bytes.
    Image img(720, 576, c.bits, c.code, static_cast<DWORD>(CalcImageSize(720, 576, 12, c.code)));
    FillImage(&img.h, img.bits(), kMagenta);
    EXPECT_EQ(RunsOf(img.bits(), img.imageSize), c.expected);
    EXPECT_TRUE(img.GuardIntact());
  }

  Image nv12(5, 3, 12, QZ_CODE_NV12);  // chroma: 2 rows of 3 pairs
  FillImage(&nv12.h, nv12.bits(), kMagenta);
  std::vector<BYTE> expected(15, 107);
  // Odd sizes round up, so 5x3 has (5 + 1) / 2 = 3 chroma pairs in (3 + 1) / 2 = 2 rows. With 15
  // luma bytes the image is 27 bytes, and U comes before V in each pair.
  for (int i = 0; i < 6; ++i) {
    expected.push_back(202);
    expected.push_back(222);
  }
  EXPECT_EQ(std::vector<BYTE>(nv12.bits(), nv12.bits() + nv12.imageSize), expected);
  EXPECT_TRUE(nv12.GuardIntact());
}

TEST(FillImage, PackedYuy2Rows) {
  struct Case {
    const char* name;
    DWORD code;
    DWORD colour;
    // One word covers two pixels in the byte order Y, U, Y, V.
    BYTE word[4];
  } cases[] = {
      {"YUY2 black", QZ_CODE_YUY2, kBlack, {16, 128, 16, 128}},
      {"YUY2 magenta", QZ_CODE_YUY2, kMagenta, {107, 202, 107, 222}},
      {"YUYV magenta", QZ_CODE_YUYV, kMagenta, {107, 202, 107, 222}},
      {"YUNV magenta", QZ_CODE_YUNV, kMagenta, {107, 202, 107, 222}},
      {"V422 magenta", QZ_CODE_V422, kMagenta, {107, 202, 107, 222}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(720, 576, 16, c.code);
    FillImage(&img.h, img.bits(), c.colour);
    bool allWords = true;
    // The result is gathered in one flag, since a wrong pattern would otherwise report up to
    // 829440 / 4 = 207360 failures.
    for (std::size_t i = 0; i < img.imageSize; i += 4) allWords = allWords && std::memcmp(img.bits() + i, c.word, 4) == 0;
    EXPECT_TRUE(allWords);
    EXPECT_TRUE(img.GuardIntact());
  }

  // Odd width: the last pixel of each row and the row padding keep their bytes.
  Image odd(3, -5, 16, QZ_CODE_YUY2);  // rows of 8 bytes: one word, then 4 untouched bytes
  // The negative height marks a top-down image. Three pixels take 6 bytes, padded to 8, and 3 / 2
  // = 1 whole pair is written in each row.
  FillImage(&odd.h, odd.bits(), kMagenta);
  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    const BYTE* row = odd.bits() + 8 * r;
    EXPECT_EQ(std::vector<BYTE>(row, row + 8), (std::vector<BYTE>{107, 202, 107, 222, 0xEE, 0xEE, 0xEE, 0xEE}));
  }
  // White has Y = 235 and U = V = 128: not one byte value, so the word pattern is used.
  Image grey(4, 2, 16, QZ_CODE_YUY2);
  FillImage(&grey.h, grey.bits(), kWhite);
  EXPECT_EQ(std::vector<BYTE>(grey.bits(), grey.bits() + 4), (std::vector<BYTE>{235, 128, 235, 128}));
}

TEST(FillImage, RgbAndOtherCodes) {
  // 5 x 7 at 24 bits: rows of 16 bytes with one pad byte copied from the first row.
  Image rgb(5, 7, 24, QZ_CODE_RGB, 0, 0xEE);
  // The pad byte gets a value found nowhere else in the image, so a later row can hold it only if
  // it was copied from the first row in memory.
  rgb.bits()[15] = 0x77;  // first row's pad byte
  FillImage(&rgb.h, rgb.bits(), kRed);
  for (int r = 0; r < 7; ++r) {
    SCOPED_TRACE(r);
    const BYTE* row = rgb.bits() + 16 * r;
    for (int x = 0; x < 5; ++x) {
      // A 24-bit pixel is stored blue, green, red, so red shows up as 0, 0, 255.
      EXPECT_EQ(row[3 * x], 0);
      EXPECT_EQ(row[3 * x + 1], 0);
      EXPECT_EQ(row[3 * x + 2], 255);
    }
    EXPECT_EQ(row[15], 0x77);
  }
  EXPECT_TRUE(rgb.GuardIntact());

  struct Case {
    const char* name;
    LONG w, h;
    WORD bits;
    DWORD code;
    DWORD colour;
    // An int, because -1 has to stay distinct from every byte value. The check below turns it into
    // 0xEE, the constructor's fill. Row padding is included, as the whole image must be a single
    // run.
    int expectedByte;  // -1: untouched
  } cases[] = {
      {"grey colour sets every byte of an 8-bit alpha image", 6, 4, 8, QZ_CODE_RGB, kWhite, 0xFF},
      {"black clears a 32-bit BI_RGB image", 6, 4, 32, QZ_CODE_RGB, kBlack, 0},
      {"non-grey colour leaves a 32-bit BI_RGB image", 6, 4, 32, QZ_CODE_RGB, kRed, -1},
      {"non-grey colour leaves a top-down 24-bit image", 6, -4, 24, QZ_CODE_RGB, kRed, -1},
      {"RGBA becomes zero whatever the colour", 6, 4, 32, QZ_CODE_RGBA, kMagenta, 0},
      {"RGB24 code becomes zero", 6, 4, 24, QZ_CODE_RGB24, kMagenta, 0},
      {"RGB8 code becomes zero", 6, 4, 8, QZ_CODE_RGB8, kWhite, 0},
      {"UYVY is not filled", 6, 4, 16, QZ_CODE_UYVY, kMagenta, -1},
      {"YVYU is not filled", 6, 4, 16, QZ_CODE_YVYU, kMagenta, -1},
      {"UYVY at 12 bits is cleared", 6, 4, 12, QZ_CODE_UYVY, kMagenta, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.w, c.h, c.bits, c.code);
    FillImage(&img.h, img.bits(), c.colour);
    const BYTE want = c.expectedByte < 0 ? 0xEE : static_cast<BYTE>(c.expectedByte);
    EXPECT_EQ(RunsOf(img.bits(), img.imageSize), (Runs{{want, img.imageSize}}));
    EXPECT_TRUE(img.GuardIntact());
  }

  Image img(4, 4, 16, QZ_CODE_YUY2);
  FillImage(nullptr, img.bits(), kBlack);
  FillImage(&img.h, nullptr, kBlack);
  FillImage(static_cast<IQZVideoFrame*>(nullptr), kBlack);
  EXPECT_EQ(img.bits()[0], 0xEE) << "null header or bits: nothing happens";
}

TEST(FillImage, StaysWithinTheImageSize) {
  // A header whose biSizeImage is smaller than its geometry: no byte beyond it is written.
  struct Case {
    const char* name;
    LONG w, h;
    WORD bits;
    DWORD code;
    DWORD sizeImage;
    DWORD colour;
    // Packed rows are written whole or not at all. The YUY2 case has rows of 4 bytes, so 10 bytes
    // hold two rows and the last 2 bytes stay 0xEE; the 24-bit case fits one 12-byte row into 20.
    // Planar data is cut at the byte: YV12 has 16 luma bytes and 2 of its 4 V bytes, and NV12 ends
    // after the U of its pair.
    Runs expected;
  } cases[] = {
      {"YUY2 rows beyond the size", 2, 4, 16, QZ_CODE_YUY2, 10, kMagenta, {{107, 1}, {202, 1}, {107, 1}, {222, 1},
                                                                          {107, 1}, {202, 1}, {107, 1}, {222, 1},
                                                                          {0xEE, 2}}},
      {"YV12 planes beyond the size", 4, 4, 12, QZ_CODE_YV12, 18, kMagenta, {{107, 16}, {222, 2}}},
      {"NV12 pairs beyond the size", 2, 2, 12, QZ_CODE_NV12, 5, kMagenta, {{107, 4}, {202, 1}}},
      {"24-bit rows beyond the size", 4, 4, 24, QZ_CODE_RGB, 20, kRed, {{0, 2}, {255, 1}, {0, 2}, {255, 1},
                                                                        {0, 2}, {255, 1}, {0, 2}, {255, 1}, {0xEE, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.w, c.h, c.bits, c.code, c.sizeImage);
    FillImage(&img.h, img.bits(), c.colour);
    Runs got = RunsOf(img.bits(), img.imageSize);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(img.GuardIntact());
  }
  // biSizeImage 0: the computed size is stored and used.
  Image img(4, 2, 16, QZ_CODE_YUY2);
  // Set to 0 after construction, so the buffer already has its 4 * 2 * 2 = 16 bytes. FillImage
  // writes the computed size back into the caller's header.
  img.h.biSizeImage = 0;
  FillImage(&img.h, img.bits(), kBlack);
  EXPECT_EQ(img.h.biSizeImage, 16u);
  EXPECT_TRUE(img.GuardIntact());
}

// ---- ConvertYV12ToYUY2 -------------------------------------------------------------------------

using ConvertFn = INT32 (*)(const BYTE*, const BYTE*, const BYTE*, UINT32*, UINT32, UINT32, UINT32, UINT32, UINT32);
// The two implementations and the dispatching entry point share one signature, so the same picture
// can be put through each of them.
const struct {
  const char* name;
  ConvertFn fn;
} kConverters[] = {{"plain", ConvertYV12ToYUY2_Plain}, {"vector", ConvertYV12ToYUY2_Vector}, {"dispatch", ConvertYV12ToYUY2}};

TEST(ConvertYV12ToYUY2, SmallPictureBothPaths) {
  const BYTE y[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const BYTE u[] = {20, 21};
  const BYTE v[] = {30, 31};
  // Both luma rows use the single chroma row, so 20, 30, 21, 31 appears twice. Strides are in
  // bytes, hence 8 for two UINT32 words a row.
  const std::vector<BYTE> expected = {1, 20, 2, 30, 3, 21, 4, 31, 5, 20, 6, 30, 7, 21, 8, 31};
  for (const auto& c : kConverters) {
    SCOPED_TRACE(c.name);
    UINT32 dst[4] = {};
    EXPECT_EQ(c.fn(y, u, v, dst, 4, 2, 4, 2, 8), 0);
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(dst), reinterpret_cast<BYTE*>(dst) + 16), expected);
  }
}

TEST(ConvertYV12ToYUY2, VectorMatchesPlainLoop) {
  #if defined(__x86_64__) && defined(__SSE2__)
  // The kernel is required just for this target. On others the comparison below still runs,
  // whatever HasVectorYV12ToYUY2 answers.
  EXPECT_TRUE(HasVectorYV12ToYUY2()) << "x86-64 builds carry the vector kernel";
#endif
  // A fixed seed gives the same planes on each run, so a failure can be repeated.
  std::mt19937 rng(20261222);
  struct Case {
    const char* name;
    // Extra bytes per row for luma, chroma and destination. The widths are chosen to mix full
    // vector blocks, shorter blocks and leftover pairs.
    UINT32 w, h, yPad, cPad, dPad;
  } cases[] = {
      {"one pixel pair", 2, 2, 0, 0, 0},
      {"odd width leaves last column", 5, 3, 0, 0, 0},
      {"odd height", 34, 5, 0, 0, 0},
      {"below one vector block", 30, 4, 3, 1, 8},
      {"one block plus tail", 66, 6, 2, 7, 12},
      {"16-pair and 8-pair blocks", 48, 4, 0, 0, 0},
      {"SD width", 720, 8, 0, 0, 0},
      {"padded strides", 721, 7, 13, 5, 20},
      {"HD width", 1920, 4, 64, 32, 128},
      {"width 1 converts nothing", 1, 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // w / 2 rounds down because the last column of an odd width is not converted. The destination
    // stride is rounded up to a multiple of 4 to stay whole in UINT32 words: width 721 with 20
    // bytes of padding gives 360 * 4 + 20 = 1460. Width 1 makes the chroma and destination strides
    // 0.
    const UINT32 yStride = c.w + c.yPad, cStride = c.w / 2 + c.cPad, dStride = ((c.w / 2) * 4 + c.dPad + 3) & ~3u;
    // An odd height needs one more chroma row: 5 luma rows use (5 + 1) / 2 = 3.
    std::vector<BYTE> y(yStride * c.h), u(cStride * ((c.h + 1) / 2)), v(u.size());
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = static_cast<BYTE>(rng());
    // One word more than the picture needs acts as a guard. vec is copied before either
    // conversion, so both start from the same 0xA5 bytes and the comparison also covers padding
    // and guard.
    std::vector<UINT32> plain(dStride / 4 * c.h + 1, 0xA5A5A5A5u), vec(plain);
    ConvertYV12ToYUY2_Plain(y.data(), u.data(), v.data(), plain.data(), c.w, c.h, yStride, cStride, dStride);
    ConvertYV12ToYUY2_Vector(y.data(), u.data(), v.data(), vec.data(), c.w, c.h, yStride, cStride, dStride);
    EXPECT_EQ(plain, vec);
    // The plain loop against the definition, padding untouched.
    bool ok = true;
    const BYTE* d = reinterpret_cast<const BYTE*>(plain.data());
    for (UINT32 r = 0; r < c.h; ++r) {
      for (UINT32 x = 0; x < dStride; ++x) {
        const UINT32 j = x / 4;
        BYTE want = 0xA5;
        // Byte x belongs to pair x / 4. Pairs from w / 2 onwards are padding and must still read
        // 0xA5. Chroma row r / 2 serves luma rows r and r + 1 for even r, without blending.
        if (j < c.w / 2) {
          const BYTE parts[4] = {y[r * yStride + 2 * j], u[(r / 2) * cStride + j], y[r * yStride + 2 * j + 1],
                                 v[(r / 2) * cStride + j]};
          want = parts[x % 4];
        }
        ok = ok && d[r * dStride + x] == want;
      }
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(plain.back(), 0xA5A5A5A5u) << "nothing past the last row";
  }
}

// ---- WeaveField --------------------------------------------------------------------------------

// Fills display row r of a packed image (or row r of a plane) with the byte base + r.
void StampRows(BYTE* top, std::int64_t step, LONG rows, std::size_t rowBytes, BYTE base) {
  // The step is signed: a bottom-up image passes its top display row and a negative step. base + r
  // must stay below 256, since memset keeps just the low byte.
  for (LONG r = 0; r < rows; ++r) std::memset(top + r * step, base + r, rowBytes);
}

TEST(WeaveField, FieldLinesAndCounts) {
  struct Case {
    const char* name;
    LONG dstRows, srcRows;
    // Field f owns destination rows f, f + 2 and so on. Of 5 rows, field 0 owns 0, 2 and 4 and
    // field 1 owns 1 and 3, so the source needs at least 3 or 2 rows; further source rows are
    // ignored.
    INT32 field;
    bool ok;
  } cases[] = {
      {"field 0 into 5 lines takes 3", 5, 3, 0, true},
      {"field 1 into 5 lines takes 2", 5, 2, 1, true},
      {"field 0 with 2 source lines fails", 5, 2, 0, false},
      {"longer source is fine", 4, 9, 1, true},
      {"field other than 0 or 1 fails", 4, 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image dst(6, c.dstRows, 16, QZ_CODE_YUY2, 0, 0x00);
    Image src(6, c.srcRows, 16, QZ_CODE_YUY2);
    StampRows(src.bits(), 12, c.srcRows, 12, 100);
    EXPECT_EQ(WeaveField(&dst.h, dst.bits(), &src.h, src.bits(), c.field), c.ok);
    for (LONG r = 0; r < c.dstRows; ++r) {
      // Destination row r comes from source row r / 2, so row 3 of field 1 holds 100 + 1 = 101. A
      // refused call must leave every row at 0, which means the checks come before the first copy.
      const BYTE want = c.ok && (r % 2) == c.field ? static_cast<BYTE>(100 + r / 2) : 0;
      EXPECT_EQ(RunsOf(dst.bits() + 12 * r, 12), (Runs{{want, 12}})) << "row " << r;
    }
    EXPECT_TRUE(dst.GuardIntact());
  }
}

TEST(WeaveField, BottomUpRgbWalksDisplayRows) {
  for (LONG srcH : {3, -3}) {
    SCOPED_TRACE(srcH > 0 ? "bottom-up source" : "top-down source");
    Image dst(5, 6, 24, QZ_CODE_RGB, 0, 0x00);  // bottom-up, rows of 16 bytes
    Image src(5, srcH, 24, QZ_CODE_RGB);
    // Stamping through the first display row and the signed stride gives display row 0 the value
    // 50 in either orientation, so both sources must weave to the same picture.
    StampRows(GetFirstDisplayRow(&src.h, src.bits()), CalcSignedStride(&src.h), 3, 16, 50);
    ASSERT_TRUE(WeaveField(&dst.h, dst.bits(), &src.h, src.bits(), 1));
    const BYTE* top = GetFirstDisplayRow(&dst.h, dst.bits());
    for (LONG r = 0; r < 6; ++r) {
      const BYTE want = r % 2 ? static_cast<BYTE>(50 + r / 2) : 0;
      // The destination is bottom-up, so the next display row lies 16 bytes lower in memory. The
      // 16 bytes include the pad byte, which is woven along with the 15 pixel bytes.
      EXPECT_EQ(RunsOf(top - 16 * r, 16), (Runs{{want, 16}})) << "display row " << r;
    }
  }
}

TEST(WeaveField, MismatchesFail) {
  struct Case {
    const char* name;
    // The d fields describe the destination, the s fields the source. Packed images are matched by
    // padded row length: at 8 bits, widths 7 and 6 both give rows of 8 bytes and are accepted.
    // Planar images of different widths are refused.
    LONG dw, dh;
    WORD dbits;
    DWORD dcode;
    LONG sw, sh;
    WORD sbits;
    DWORD scode;
    bool ok;
  } cases[] = {
      {"same 8-bit", 8, 4, 8, QZ_CODE_RGB8, 8, 2, 8, QZ_CODE_RGB8, true},
      {"other width", 8, 4, 24, QZ_CODE_RGB, 12, 2, 24, QZ_CODE_RGB, false},
      {"width with the same padded row length", 7, 4, 8, QZ_CODE_RGB, 6, 2, 8, QZ_CODE_RGB, true},
      {"other colour code", 8, 4, 16, QZ_CODE_YUY2, 8, 2, 16, QZ_CODE_YUYV, false},
      {"other bit count", 8, 4, 24, QZ_CODE_RGB, 8, 2, 32, QZ_CODE_RGB, false},
      {"32-bit RGB is not woven", 8, 4, 32, QZ_CODE_RGB, 8, 2, 32, QZ_CODE_RGB, false},
      {"RGBA is not woven", 8, 4, 32, QZ_CODE_RGBA, 8, 2, 32, QZ_CODE_RGBA, false},
      {"UYVY is not woven", 8, 4, 16, QZ_CODE_UYVY, 8, 2, 16, QZ_CODE_UYVY, false},
      {"NV12 is not woven", 8, 4, 12, QZ_CODE_NV12, 8, 2, 12, QZ_CODE_NV12, false},
      {"YV12 at 16 bits is not woven", 8, 4, 16, QZ_CODE_YV12, 8, 2, 16, QZ_CODE_YV12, false},
      {"planar of another width", 8, 4, 12, QZ_CODE_YV12, 10, 2, 12, QZ_CODE_YV12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image dst(c.dw, c.dh, c.dbits, c.dcode), src(c.sw, c.sh, c.sbits, c.scode);
    EXPECT_EQ(WeaveField(&dst.h, dst.bits(), &src.h, src.bits(), 0), c.ok);
    EXPECT_TRUE(dst.GuardIntact());
  }
  Image a(8, 4, 16, QZ_CODE_YUY2), b(8, 2, 16, QZ_CODE_YUY2);
  EXPECT_FALSE(WeaveField(nullptr, a.bits(), &b.h, b.bits(), 0));
  EXPECT_FALSE(WeaveField(&a.h, a.bits(), nullptr, b.bits(), 0));
  EXPECT_FALSE(WeaveField(&a.h, nullptr, &b.h, b.bits(), 0));
  // A header claiming more rows than its image size holds is refused, not overrun.
  Image shortDst(8, 4, 16, QZ_CODE_YUY2, 16 * 3);
  // The size of 48 bytes holds rows 0 to 2, but field 1 also owns row 3, at bytes 48 to 63.
  EXPECT_FALSE(WeaveField(&shortDst.h, shortDst.bits(), &b.h, b.bits(), 1));
  EXPECT_TRUE(shortDst.GuardIntact());
  Image shortSrc(8, 2, 16, QZ_CODE_YUY2, 16);
  // Field 0 of a 4-row destination needs two source rows, and 16 bytes hold just one.
  EXPECT_FALSE(WeaveField(&a.h, a.bits(), &shortSrc.h, shortSrc.bits(), 0));
}

TEST(WeaveField, PlanarPlanes) {
  struct Case {
    const char* name;
    DWORD code;
    WORD bits;
    LONG w, dstH;
    // Chroma dimensions round up: I420 at 5x7 has planes 3 bytes wide with 4 rows.
    LONG chromaW, dstChromaRows;
  } cases[] = {
      {"YV12 chroma of ceil(h/2) rows", QZ_CODE_YV12, 12, 6, 6, 3, 3},
      {"I420 odd sizes", QZ_CODE_I420, 12, 5, 7, 3, 4},
      {"YV16 chroma of h rows", QZ_CODE_YV16, 16, 6, 6, 3, 6},
      {"YV24 full chroma", QZ_CODE_YV24, 24, 4, 4, 4, 4},
      {"YVU9 quarter chroma", QZ_CODE_YVU9, 9, 8, 8, 2, 2},
  };
  for (const auto& c : cases) {
    for (INT32 field : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << " field " << field);
      // The source has exactly the rows its field owns: for 7 destination rows, 4 in field 0 and 3
      // in field 1.
      const LONG srcH = field == 0 ? (c.dstH + 1) / 2 : c.dstH / 2;
      Image dst(c.w, c.dstH, c.bits, c.code, 0, 0x00);
      Image src(c.w, srcH, c.bits, c.code);
      // Chroma rows come from the source's own height. I420 with 3 source rows has 2 chroma rows,
      // which fill rows 1 and 3 of the destination's 4.
      const LONG srcChromaRows = static_cast<LONG>(ChromaSamples(srcH, ChromaFactorY(c.code)));
      BYTE* s = src.bits();
      // Bases 10, 100 and 200 keep the planes apart, so a row taken from the wrong plane is
      // visible. Planes follow each other without row padding, even at width 5.
      StampRows(s, c.w, srcH, c.w, 10);
      StampRows(s + c.w * srcH, c.chromaW, srcChromaRows, c.chromaW, 100);
      StampRows(s + c.w * srcH + c.chromaW * srcChromaRows, c.chromaW, srcChromaRows, c.chromaW, 200);
      ASSERT_TRUE(WeaveField(&dst.h, dst.bits(), &src.h, src.bits(), field));
      const BYTE* d = dst.bits();
      // Each plane is woven by its own row numbers, so the parity test restarts at row 0 of every
      // plane. In a 3-row chroma plane field 0 fills rows 0 and 2, field 1 row 1, and the rest
      // stay 0.
      auto checkPlane = [&](const BYTE* plane, LONG rowBytes, LONG rows, BYTE base) {
        for (LONG r = 0; r < rows; ++r) {
          const BYTE want = (r % 2) == field ? static_cast<BYTE>(base + r / 2) : 0;
          EXPECT_EQ(RunsOf(plane + r * rowBytes, rowBytes), (Runs{{want, static_cast<std::size_t>(rowBytes)}}))
              << "base " << int(base) << " row " << r;
        }
      };
      checkPlane(d, c.w, c.dstH, 10);
      checkPlane(d + c.w * c.dstH, c.chromaW, c.dstChromaRows, 100);
      checkPlane(d + c.w * c.dstH + c.chromaW * c.dstChromaRows, c.chromaW, c.dstChromaRows, 200);
      EXPECT_TRUE(dst.GuardIntact());
    }
  }
}

}  // namespace
