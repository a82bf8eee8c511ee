// The colour-format table and the VideoFrameFormat rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "video/FrameFormat.h"

namespace {

// An extension object that counts its references.
struct CountingUnknown final : IUnknown {
  // The count starts at 1 for the test that holds the object on its stack. Release counts down and
  // never deletes, so the count can still be read after the last reference is given up.
  std::atomic<ULONG> refs{1};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// A ratio of -1.0 stands for no ratio and leaves the aspect fraction at 0/1, and a bufferWidth of
// 0 makes lWidth the effective width. pExtension comes back null, so returning the struct by value
// leaves no reference to count.
VideoFrameFormat Format(const GUID& guid, LONG w, LONG h, LONG bufferWidth = 0) {
  VideoFrameFormat f;
  BuildVideoFrameFormat(f, guid, SIZE{w, h}, -1.0, bufferWidth);
  return f;
}

constexpr GUID kUnknownGuid = QzGuid("12345678-0000-0010-8000-00AA00389B71");

TEST(ColorFormatTable, LookupHeaderAndImageSize) {
  struct Case {
    const char* name;
    GUID guid;
    DWORD code;
    WORD bits;
    // Bytes for a picture with no extra buffer width. RGB24 needs 720 * 3 = 2160 bytes a row,
    // already a multiple of 4; the 12-bit formats need 720 * 576 * 3 / 2 = 622080.
    std::uint64_t size720x576;
  } cases[] = {
      {"RGB24", QZV_COLOR_RGB24, QZ_CODE_RGB, 24, 2160ull * 576},
      {"RGB8", QZV_COLOR_RGB8, QZ_CODE_RGB, 8, 720ull * 576},
      {"RGB32", QZV_COLOR_RGB32, QZ_CODE_RGBA, 32, 2880ull * 576},
      {"YUY2", QZV_COLOR_YUY2, QZ_CODE_YUY2, 16, 829440},
      {"NV12", QZV_COLOR_NV12, QZ_CODE_NV12, 12, 622080},
      {"YV12", QZV_COLOR_YV12, QZ_CODE_YV12, 12, 622080},
      {"YV16", QZV_COLOR_YV16, QZ_CODE_YV16, 16, 829440},
      {"YV24", QZV_COLOR_YV24, QZ_CODE_YV24, 24, 414720ull * 3},
      {"compressed: only with an explicit size", QZV_COLOR_COMPRESSED, QZ_CODE_JPEG, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QzColorFormatEntry* e = LookupColorFormat(c.guid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dwCode, c.code);
    EXPECT_EQ(e->wBitCount, c.bits);
    BITMAPINFOHEADER bh;
    ASSERT_EQ(HeaderFromFormat(&bh, c.guid, SIZE{720, 576}, 0), S_OK);
    EXPECT_EQ(bh.biCompression, c.code);
    EXPECT_EQ(bh.biBitCount, c.bits);
    EXPECT_EQ(bh.biWidth, 720);
    EXPECT_EQ(bh.biHeight, 576);
    EXPECT_EQ(FormatImageSize(Format(c.guid, 720, 576)), c.size720x576);
  }
  EXPECT_EQ(LookupColorFormat(kUnknownGuid), nullptr);
  GUID almost = QZV_COLOR_YUY2;
  // Flips one bit of the last GUID byte, so a comparison that stopped earlier would still find
  // YUY2.
  almost.Data4[7] ^= 1;
  EXPECT_EQ(LookupColorFormat(almost), nullptr) << "all 16 bytes are compared";
  EXPECT_EQ(FormatImageSize(Format(kUnknownGuid, 720, 576)), 0u);

  BITMAPINFOHEADER bh;
  // Junk bytes tell a cleared header from one left alone: a failing call has to return the error
  // and also zero the whole header.
  std::memset(&bh, 0xAB, sizeof bh);
  EXPECT_EQ(HeaderFromFormat(&bh, kUnknownGuid, SIZE{720, 576}, 0), E_INVALIDARG);
  const BITMAPINFOHEADER zero{};
  EXPECT_EQ(std::memcmp(&bh, &zero, sizeof bh), 0) << "header cleared";
  // Filled again because the call above left zeros, which would let the next comparison pass by
  // itself.
  std::memset(&bh, 0xAB, sizeof bh);
  EXPECT_EQ(HeaderFromFormat(&bh, QZV_COLOR_YUY2, SIZE{720, 0}, 0), E_INVALIDARG) << "height 0";
  EXPECT_EQ(std::memcmp(&bh, &zero, sizeof bh), 0);

  ASSERT_EQ(HeaderFromFormat(&bh, QZV_COLOR_YUY2, SIZE{720, 576}, 768), S_OK);
  EXPECT_EQ(bh.biWidth, 768) << "buffer width wins";
  // 768 pixels of 2 bytes make rows of 1536 bytes, against 1440 for the visible 720.
  EXPECT_EQ(bh.biSizeImage, 1536u * 576);
  EXPECT_EQ(FormatImageSize(Format(QZV_COLOR_YUY2, 720, 576, 768)), 1536u * 576);
}

TEST(VideoFrameFormatRules, ValidityAndGeometry) {
  struct Case {
    const char* name;
    // The width that counts is lBufferWidth when it is non-zero, otherwise lWidth. So -1 spoils a
    // good 720, while a buffer width of 720 rescues a width of 0. Validity does not depend on the
    // colour table, so an unknown GUID passes here although its image size is 0.
    VideoFrameFormat f;
    bool valid;
  } cases[] = {
      {"plain", Format(QZV_COLOR_YUY2, 720, 576), true},
      {"GUID_NULL", Format(GUID_NULL, 720, 576), false},
      {"buffer width -1 overrides a good width", Format(QZV_COLOR_YUY2, 720, 576, -1), false},
      {"width 0 but buffer width set", Format(QZV_COLOR_YUY2, 0, 576, 720), true},
      {"height 0", Format(QZV_COLOR_YUY2, 720, 0), false},
      {"negative height", Format(QZV_COLOR_YUY2, 720, -576), false},
      {"unknown GUID still valid", Format(kUnknownGuid, 720, 576), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidVideoFrameFormat(c.f), c.valid);
  }

  const VideoFrameFormat base = Format(QZV_COLOR_YUY2, 720, 576);
  VideoFrameFormat other = base;
  other.ulFlags = 0x6;
  other.ulAspectX = 16;
  other.rcValid = RECT{1, 1, 2, 2};
  EXPECT_TRUE(SameFrameGeometry(base, other)) << "flags, aspect and rectangle do not count";
  EXPECT_TRUE(SameFrameGeometry(base, Format(QZV_COLOR_YUY2, 100, 576, 720))) << "effective widths equal";
  EXPECT_FALSE(SameFrameGeometry(base, Format(QZV_COLOR_YUY2, 720, 576, 768)));
  EXPECT_FALSE(SameFrameGeometry(base, Format(QZV_COLOR_YUY2, 720, 480)));
  EXPECT_FALSE(SameFrameGeometry(base, Format(QZV_COLOR_YV12, 720, 576)));
}

TEST(VideoFrameFormatRules, BuildStoresAspectFraction) {
  struct Case {
    const char* name;
    LONG w, h;
    double ratio;
    ULONG x, y;
    // What GetFormatAspectRatio returns. With the fraction 0/1 it falls back to width over height,
    // 720 / 576 = 1.25, so leaving out a square-pixel ratio loses nothing.
    double readBack;
  } cases[] = {
      {"square-pixel ratio is not stored", 720, 576, 1.25, 0, 1, 1.25},
      {"4:3", 720, 576, 4.0 / 3.0, 4, 3, 4.0 / 3.0},
      {"other ratio in thousandths", 720, 576, 1.37, 1370, 1000, 1.37},
      {"no ratio", 720, 576, -1.0, 0, 1, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFrameFormat f;
    // Junk shows up any field the build leaves unset. It also makes pExtension a wild pointer, so
    // BuildVideoFrameFormat must overwrite the old value without releasing it.
    std::memset(&f, 0xCD, sizeof f);
    BuildVideoFrameFormat(f, QZV_COLOR_YUY2, SIZE{c.w, c.h}, c.ratio, 0);
    EXPECT_EQ(f.ulSize, 64u);
    EXPECT_EQ(f.ulReserved, 0u);
    EXPECT_EQ(f.ulFlags, 0u);
    EXPECT_EQ(f.lBufferWidth, 0);
    EXPECT_EQ(f.pExtension, nullptr);
    const RECT full{0, 0, c.w, c.h};
    EXPECT_EQ(std::memcmp(&f.rcValid, &full, sizeof full), 0);
    EXPECT_EQ(f.ulAspectX, c.x);
    EXPECT_EQ(f.ulAspectY, c.y);
    EXPECT_DOUBLE_EQ(GetFormatAspectRatio(f), c.readBack);
  }
  VideoFrameFormat f = Format(QZV_COLOR_YUY2, 720, 0);
  EXPECT_EQ(GetFormatAspectRatio(f), -1.0) << "no ratio and no height";
  // Read as a signed number this would be -1 and give a negative ratio.
  f.ulAspectX = 0xFFFFFFFFu;
  f.ulAspectY = 1;
  EXPECT_EQ(GetFormatAspectRatio(f), 4294967295.0) << "fraction read unsigned";
}

TEST(VideoFrameFormatRules, AspectFromRatio) {
  struct Case {
    const char* name;
    // A ratio close to a known fraction takes that fraction, otherwise it is stored in
    // thousandths. 1.7785 is about 0.0007 from 16/9 and becomes 16:9; 1.78 is about 0.0022 away
    // and becomes 1780:1000. Fractions are not reduced, as 1.6 gives 16:10. Zero, negative and NaN
    // give 0:1, and 1e12 is capped because its thousandths do not fit in x.
    double ratio;
    ULONG x, y;
  } cases[] = {
      {"4/3", 4.0 / 3.0, 4, 3},        {"near 16/9", 1.7785, 16, 9},  {"not near 16/9", 1.78, 1780, 1000},
      {"1.6", 1.6, 16, 10},            {"1.5", 1.5, 3, 2},            {"1.25", 1.2509, 5, 4},
      {"5/3", 5.0 / 3.0, 5, 3},        {"14/9", 14.0 / 9.0, 14, 9},   {"1.75", 1.75, 7, 4},
      {"2", 2.0, 2, 1},                {"1", 1.0, 1, 1},              {"2/3", 2.0 / 3.0, 2, 3},
      {"8/9", 8.0 / 9.0, 8, 9},        {"zero", 0.0, 0, 1},           {"negative", -1.0, 0, 1},
      {"NaN", std::nan(""), 0, 1},     {"rounds half up", 2.3455, 2346, 1000},
      {"huge saturates", 1e12, 0x7FFFFFFF, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QzAspect a = AspectFromRatio(c.ratio);
    EXPECT_EQ(a.x, c.x);
    EXPECT_EQ(a.y, c.y);
  }
}

TEST(VideoFrameFormatRules, SquarePixelBounds) {
  struct Case {
    const char* name;
    LONG w, h;
    // The ratio must lie strictly between (w - 1) / (h + 1) and (w + 1) / (h - 1), one pixel of
    // slack each way: about 1.2461 to 1.2539 for 720x576. Height 1 makes the upper divisor 0 and
    // height -1 the lower one, so that side is open. For 4 x -1 the upper bound is 5 / -2 = -2.5,
    // which 1e300 exceeds.
    double ratio;
    bool square;
  } cases[] = {
      {"inside", 720, 576, 1.25, true},
      {"below lower bound", 720, 576, 719.0 / 577.0 - 1e-9, false},
      {"lower bound is strict", 720, 576, 719.0 / 577.0, false},
      {"upper bound is strict", 720, 576, 721.0 / 575.0, false},
      {"height 0 matches only DBL_MAX", 720, 0, DBL_MAX, true},
      {"height 0 other ratio", 720, 0, 5.0, false},
      {"height 1 has an open upper bound", 4, 1, 1e300, true},
      {"height -1 has an open lower bound and no ratio above it", 4, -1, 1e300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSquarePixelRatio(c.w, c.h, c.ratio), c.square);
  }
}

TEST(VideoFrameFormatRules, DefaultAspectAndChromaCode) {
  const struct {
    LONG w, h;
    double ratio;
  } known[] = {{720, 480, 4.0 / 3.0}, {720, 576, 4.0 / 3.0}, {360, 288, 4.0 / 3.0}, {352, 288, 4.0 / 3.0},
               {352, 240, 4.0 / 3.0}, {640, 576, 4.0 / 3.0}, {360, 576, 4.0 / 3.0}, {480, 576, 4.0 / 3.0},
               {480, 288, 4.0 / 3.0}, {1440, 1080, 16.0 / 9.0}};
  for (const auto& k : known) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h);
    double r = 0;
    EXPECT_TRUE(DefaultAspectForSize(k.w, k.h, r));
    EXPECT_EQ(r, k.ratio);
  }
  double r = 7.0;
  EXPECT_FALSE(DefaultAspectForSize(1920, 1080, r));
  EXPECT_FALSE(DefaultAspectForSize(576, 720, r)) << "width and height are not swapped";
  EXPECT_EQ(r, 7.0) << "ratio untouched";

  const struct {
    GUID guid;
    // The code follows the chroma layout: 1 for chroma halved in both directions, 2 for half
    // width, 4 for full chroma, and 0 for formats outside these, GUID_NULL included.
    LONG code;
  } chroma[] = {{QZV_COLOR_YUY2, 2}, {QZV_COLOR_NV12, 1},  {QZV_COLOR_YV12, 1},       {QZV_COLOR_YV16, 2},
                {QZV_COLOR_YV24, 4}, {QZV_COLOR_RGB24, 0}, {QZV_COLOR_COMPRESSED, 0}, {GUID_NULL, 0}};
  for (const auto& c : chroma) {
    SCOPED_TRACE(c.guid.Data1);
    EXPECT_EQ(ChromaCodeFromGuid(c.guid), c.code);
  }
}

TEST(VideoFrameFormatRules, CopyAndResetCountExtensionReferences) {
  CountingUnknown a, b;
  VideoFrameFormat src = Format(QZV_COLOR_YUY2, 720, 576);
  src.pExtension = &a;
  a.AddRef();  // src's reference
  VideoFrameFormat dst = Format(QZV_COLOR_YV12, 16, 16);
  dst.pExtension = &b;
  b.AddRef();  // dst's reference

  // The copy must add a reference to the source's extension and drop the one dst held. Here a goes
  // from 2 to 3 and b from 2 to 1, the test's own reference.
  CopyVideoFrameFormat(dst, src);
  EXPECT_EQ(std::memcmp(&dst, &src, 64), 0);
  EXPECT_EQ(dst.pExtension, &a);
  EXPECT_EQ(a.refs, 3u) << "one more for the copy";
  EXPECT_EQ(b.refs, 1u) << "old extension released";

  // Copying onto itself must balance its AddRef and Release, or a would end up off by one.
  CopyVideoFrameFormat(dst, dst);
  EXPECT_EQ(a.refs, 3u) << "self-copy keeps the count";

  // Reset gives up the reference and restores defaults, which are not all zero: ulSize stays 64
  // and the aspect denominator is 1.
  ResetVideoFrameFormat(dst);
  EXPECT_EQ(a.refs, 2u);
  EXPECT_EQ(dst.pExtension, nullptr);
  EXPECT_EQ(dst.ulSize, 64u);
  EXPECT_TRUE(IsEqualGUID(dst.guidColorFormat, GUID_NULL));
  EXPECT_EQ(dst.ulAspectX, 0u);
  EXPECT_EQ(dst.ulAspectY, 1u);
  EXPECT_EQ(dst.lWidth, 0);
  EXPECT_EQ(dst.rcValid.right, 0);
  // With both formats reset, a is back to the test's own reference; a leaked or doubled release
  // would show here.
  ResetVideoFrameFormat(src);
  EXPECT_EQ(a.refs, 1u);
}

}  // namespace
