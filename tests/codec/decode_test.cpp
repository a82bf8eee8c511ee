// Decoding through the built codec module: each JPEG layout in the decoder's own format and in
// every colour code it makes, buffer width, frame reuse, and damaged data and bad arguments,
// which must fail with the slot left empty.
#ifdef QZV_CODEC_PATH

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CodecTestKit.h"
#include "video/DibGeometry.h"
#include "video/FrameFormat.h"

namespace {

using namespace codectest;

// Bytes per row of a bottom-up RGB image (rows padded to 4 bytes).
size_t RgbStride(LONG width, int bytesPerPixel) { return (static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t{3}; }

// One pixel of a decoded frame in its own terms: (B, G, R) for RGB24, (grey, 0, 0) for RGB8,
// (Y, U, V) for the planar codes and "YUY2". x, y are display coordinates (top row 0).
std::array<int, 3> PixelAt(IQZVideoFrame* frame, int x, int y) {
  const BITMAPINFOHEADER* h = frame->GetHeader();
  const auto* bits = static_cast<const std::uint8_t*>(frame->GetBits());
  // biWidth is the width of a row in memory, which is the buffer width and may exceed the
  // picture's. Using it for the offsets keeps them right for widened frames too.
  const LONG bw = h->biWidth, rows = h->biHeight;
  switch (static_cast<LONG>(h->biCompression)) {
    case kCodeRgb:
    case kCodeRgb24: {
      // RGB rows are stored bottom-up, so display row y is memory row rows - 1 - y. At 37 x 21 a
      // row takes 111 bytes padded to 112, and the top row starts at 20 x 112 = 2240.
      const std::uint8_t* p = bits + RgbStride(bw, 3) * static_cast<size_t>(rows - 1 - y) + 3 * static_cast<size_t>(x);
      return {p[0], p[1], p[2]};
    }
    case kCodeRgb8:
      return {bits[RgbStride(bw, 1) * static_cast<size_t>(rows - 1 - y) + static_cast<size_t>(x)], 0, 0};
    case kCodeYUY2: {
      // Rows run top-down, and two pixels share 4 bytes in the order Y0 U Y1 V. For x = 5 the
      // group starts at byte 8: its luma is byte 10, U is byte 9 and V is byte 11.
      const std::uint8_t* row = bits + RgbStride(bw, 2) * static_cast<size_t>(y);
      const size_t pair = static_cast<size_t>(x / 2) * 4;
      return {row[pair + (x % 2 ? 2 : 0)], row[pair + 1], row[pair + 3]};
    }
    default: {
      const LONG code = static_cast<LONG>(h->biCompression);
      // fx and fy are the number of luma columns and rows that share one chroma sample. The chroma
      // sizes are rounded up, and the planes follow each other without padding. For "YV12" at 37 x
      // 21 luma takes 777 bytes and each chroma plane 19 x 11 = 209, so the second chroma plane
      // starts at 986.
      const int fx = code == kCodeYV24 ? 1 : 2, fy = code == kCodeYV12 ? 2 : 1;
      const size_t cw = static_cast<size_t>((bw + fx - 1) / fx), ch = static_cast<size_t>((rows + fy - 1) / fy);
      const std::uint8_t* first = bits + static_cast<size_t>(bw) * rows;
      const std::uint8_t* second = first + cw * ch;
      const size_t c = static_cast<size_t>(y / fy) * cw + static_cast<size_t>(x / fx);
      const int yv = bits[static_cast<size_t>(y) * bw + x];
      // "YV12" stores V first; "YV16" and "YV24" store U first.
      return code == kCodeYV12 ? std::array<int, 3>{yv, second[c], first[c]} : std::array<int, 3>{yv, first[c], second[c]};
    }
  }
}

// Gives every test a decoder that already has an allocator, and one frame slot that successive
// decodes pass back in. Tests that release one of these pointers themselves must set it to null,
// or TearDown would release it again.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails here ends SetUp early, and TearDown still runs; that is why it checks
    // each pointer first.
    ASSERT_TRUE(module.Loaded()) << QZV_CODEC_PATH;
    decoder = module.CreateDecoder();
    ASSERT_NE(decoder, nullptr);
    allocator = CreateVideoAllocator(TEXT("codec test allocator"));
    ASSERT_NE(allocator, nullptr);
    ASSERT_EQ(decoder->SetAllocator(allocator, 0), S_OK);
  }
  void TearDown() override {
    // The order matters: the frame goes first, then the decoder, which must have no other owner.
    // Only when the decoder has dropped its reference can the allocator's count reach 0.
    if (slot) slot->Release();
    if (decoder) {
      EXPECT_EQ(decoder->Release(), 0u);
    }
    if (allocator) {
      EXPECT_EQ(allocator->Release(), 0u) << "the decoder gave its allocator reference back";
    }
  }

  // Both slot and code go in and come out. The frame already in the slot is reused or released by
  // the call, and a code of -1 is replaced by the code of the format chosen. A bufferWidth or
  // height of 0 means the picture's own.
  HRESULT Decode(const std::vector<unsigned char>& jpeg, LONG& code, LONG bufferWidth = 0, LONG height = 0) {
    return decoder->Decode(&slot, jpeg.data(), static_cast<ULONG>(jpeg.size()), &code, bufferWidth, height, 1, 0);
  }

  // Destroyed with the fixture after TearDown, so the module is still loaded when the decoder's
  // last Release runs.
  CodecModule module;
  IJpegDecoder* decoder = nullptr;
  CQZVideoAllocator* allocator = nullptr;
  IQZVideoFrame* slot = nullptr;
};

struct NativeCase {
  const char* name;
  int subsamp;
  LONG code;  // written back for colour code -1
  GUID guid;
  // Average bits per pixel over all planes: for 4:2:0 that is 8 for luma plus two 8-bit chroma
  // samples shared by 4 pixels, 8 + 16 / 4 = 12.
  WORD bits;
};
// The two layouts without a planar code are written back as BI_RGB, which is 0, and not as the
// separate RGB24 code, although their format GUID is the RGB24 one.
const NativeCase kNativeCases[] = {
    {"4:2:0 -> YV12", TJSAMP_420, kCodeYV12, QZV_COLOR_YV12, 12},
    {"4:2:2 -> YV16", TJSAMP_422, kCodeYV16, QZV_COLOR_YV16, 16},
    {"4:4:4 -> YV24", TJSAMP_444, kCodeYV24, QZV_COLOR_YV24, 24},
    {"greyscale -> RGB8 with grey palette", TJSAMP_GRAY, kCodeRgb8, QZV_COLOR_RGB8, 8},
    {"4:4:0 has no planar code -> RGB24", TJSAMP_440, kCodeRgb, QZV_COLOR_RGB24, 24},
    {"4:1:1 has no planar code -> RGB24", TJSAMP_411, kCodeRgb, QZV_COLOR_RGB24, 24},
};

// The decoder's own format keeps the JPEG's samples exactly as TurboJPEG decodes them, in the
// plane order of the colour code; odd sizes exercise the last chroma column and row.
TEST_F(DecoderTest, OwnFormatIsTheNativeLayoutWithItsCodeWrittenBack) {
  for (const SIZE size : {SIZE{64, 48}, SIZE{37, 21}}) {
    const Picture picture = MakePicture(size.cx, size.cy);
    for (const NativeCase& c : kNativeCases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.cx) + "x" + std::to_string(size.cy));
      const std::vector<unsigned char> jpeg = Compress(picture, c.subsamp);
      LONG code = kOwnFormat;
      // The slot still holds the frame of the previous case, so going through the table also makes
      // the decoder replace frames of other formats and sizes.
      ASSERT_EQ(Decode(jpeg, code), S_OK);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(code, c.code);
      const BITMAPINFOHEADER* h = slot->GetHeader();
      EXPECT_EQ(static_cast<LONG>(h->biCompression), c.code);
      EXPECT_EQ(h->biBitCount, c.bits);
      EXPECT_EQ(h->biWidth, size.cx);
      EXPECT_EQ(h->biHeight, size.cy);
      // The frame describes itself twice, in the bitmap header and in this structure; the two must
      // agree.
      VideoFrameFormat f{};
      ASSERT_EQ(slot->GetFormat(&f), S_OK);
      EXPECT_TRUE(IsEqualGUID(f.guidColorFormat, c.guid));
      EXPECT_EQ(f.lWidth, size.cx);
      EXPECT_EQ(f.lHeight, size.cy);

      // Wrong pixels are counted and checked once for the whole picture, so a broken layout gives
      // one failure instead of one for every pixel.
      int mismatches = 0;
      if (c.bits == 24 && c.code == kCodeRgb) {
        const std::vector<std::uint8_t> ref = ReferencePixels(jpeg, TJPF_BGR);
        for (int y = 0; y < size.cy; ++y) {
          for (int x = 0; x < size.cx; ++x) {
            const std::array<int, 3> px = PixelAt(slot, x, y);
            const std::uint8_t* r = &ref[3 * (static_cast<size_t>(y) * size.cx + x)];
            mismatches += px[0] != r[0] || px[1] != r[1] || px[2] != r[2];
          }
        }
      } else if (c.code == kCodeRgb8) {
        EXPECT_EQ(h->biClrUsed, 256u);
        // The colour table follows the 40-byte header. It has 256 entries of 4 bytes, entry i
        // being (i, i, i, 0), so the pixels start 1024 bytes after it.
        const auto* palette = reinterpret_cast<const std::uint8_t*>(h) + 40;
        for (int i = 0; i < 256; ++i) {
          mismatches += palette[4 * i] != i || palette[4 * i + 1] != i || palette[4 * i + 2] != i || palette[4 * i + 3] != 0;
        }
        EXPECT_EQ(static_cast<const void*>(palette + 1024), slot->GetBits()) << "pixels follow the colour table";
        const std::vector<std::uint8_t> ref = ReferencePixels(jpeg, TJPF_GRAY);
        for (int y = 0; y < size.cy; ++y) {
          for (int x = 0; x < size.cx; ++x) mismatches += PixelAt(slot, x, y)[0] != ref[static_cast<size_t>(y) * size.cx + x];
        }
      } else {
        const Planes ref = ReferencePlanes(jpeg);
        // The chroma step is derived from the reference planes: at width 37 a chroma width of 37
        // means one sample per pixel, and 19 means one for two pixels.
        const int fx = size.cx == ref.cw ? 1 : 2;
        const int fy = size.cy == ref.ch ? 1 : 2;
        for (int y = 0; y < size.cy; ++y) {
          for (int x = 0; x < size.cx; ++x) {
            const std::array<int, 3> px = PixelAt(slot, x, y);
            const size_t ci = static_cast<size_t>(y / fy) * ref.cw + static_cast<size_t>(x / fx);
            // PixelAt returns U before V whatever the plane order in memory, so swapped chroma
            // planes in the frame show up here as mismatches.
            mismatches += px[0] != ref.y[static_cast<size_t>(y) * size.cx + x] || px[1] != ref.u[ci] || px[2] != ref.v[ci];
          }
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// Every colour code the decoder makes, from every sampling layout: the pixels are those of the
// source picture within the loss of JPEG coding and chroma subsampling.
TEST_F(DecoderTest, ExplicitCodesDeliverTheSourcePicture) {
  struct Source {
    const char* name;
    int subsamp;
  };
  const Source sources[] = {{"4:2:0", TJSAMP_420}, {"4:2:2", TJSAMP_422}, {"4:4:4", TJSAMP_444},
                            {"greyscale", TJSAMP_GRAY}, {"4:4:0", TJSAMP_440}};
  struct Code {
    const char* name;
    LONG code;
  };
  const Code codes[] = {{"BI_RGB", kCodeRgb}, {"RGB24 code", kCodeRgb24}, {"RGB8 grey", kCodeRgb8},
                        {"YV12", kCodeYV12},  {"YV16", kCodeYV16},       {"YV24", kCodeYV24},
                        {"YUY2", kCodeYUY2}};
  // The odd width leaves a last column without a partner for the formats that share chroma between
  // two columns.
  const Picture picture = MakePicture(37, 22);
  for (const Source& s : sources) {
    const std::vector<unsigned char> jpeg = Compress(picture, s.subsamp);
    const bool grey = s.subsamp == TJSAMP_GRAY;
    for (const Code& c : codes) {
      SCOPED_TRACE(std::string(s.name) + " as " + c.name);
      LONG code = c.code;
      ASSERT_EQ(Decode(jpeg, code), S_OK);
      ASSERT_NE(slot, nullptr);
      // Unlike -1, an explicit code comes back unchanged, even for BI_RGB and the RGB24 code,
      // which both stand for 24-bit pixels.
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(static_cast<LONG>(slot->GetHeader()->biCompression), c.code);
      // The largest deviation per channel over the whole picture. The test sets a limit for each
      // channel, since JPEG coding does not give the source pixels back exactly.
      int worst[3] = {0, 0, 0};
      for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
          const Yuv src = SourceYuv(picture, x, y);
          const double grey_y = src.y;
          std::array<double, 3> want;
          if (c.code == kCodeRgb || c.code == kCodeRgb24) {
            // A greyscale JPEG carries luma only, so all three colours equal the source's luma; in
            // the YUV formats its chroma must be the neutral 128.
            want = grey ? std::array<double, 3>{grey_y, grey_y, grey_y}
                        : std::array<double, 3>{double(picture.B(x, y)), double(picture.G(x, y)), double(picture.R(x, y))};
          } else if (c.code == kCodeRgb8) {
            // PixelAt fills the two unused channels with 0, so their deviation stays 0.
            want = {grey_y, 0, 0};
          } else {
            want = grey ? std::array<double, 3>{grey_y, 128, 128} : std::array<double, 3>{src.y, src.u, src.v};
          }
          const std::array<int, 3> got = PixelAt(slot, x, y);
          // Adding 0.5 rounds to the nearest whole step: a deviation of 3.6 counts as 4 and passes
          // a limit of 4, while 4.5 counts as 5 and does not.
          for (int i = 0; i < 3; ++i) worst[i] = std::max(worst[i], static_cast<int>(std::abs(got[i] - want[i]) + 0.5));
        }
      }
      const bool rgb = c.code == kCodeRgb || c.code == kCodeRgb24;
      // RGB gets the wider limit because each of its channels is computed from luma and chroma
      // together and so collects the errors of both. In YUV, luma is held tighter than the
      // subsampled chroma.
      EXPECT_LE(worst[0], rgb ? 10 : 4);
      EXPECT_LE(worst[1], rgb ? 10 : 6);
      EXPECT_LE(worst[2], rgb ? 10 : 6);
    }
  }
}

// A buffer wider than the picture: the frame's rows have the buffer width, the picture is the
// same as without it, and the columns beyond it are black in the frame's own terms.
TEST_F(DecoderTest, BufferWidthWidensRowsAndBlacksThePadding) {
  const Picture picture = MakePicture(37, 21);
  const std::vector<unsigned char> jpeg = Compress(picture, TJSAMP_420);
  struct Case {
    const char* name;
    LONG code;
    // For the YUV formats black is luma 16 with neutral chroma 128, not zero bytes; zero chroma
    // would show as a strong colour.
    std::array<int, 3> black;
  };
  const Case cases[] = {{"RGB24", kCodeRgb, {0, 0, 0}},      {"RGB8", kCodeRgb8, {0, 0, 0}},
                        {"YV12", kCodeYV12, {16, 128, 128}}, {"YV16", kCodeYV16, {16, 128, 128}},
                        {"YUY2", kCodeYUY2, {16, 128, 128}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LONG code = c.code;
    ASSERT_EQ(Decode(jpeg, code), S_OK);
    // Takes the frame out of the slot together with its reference. Left there, it would be
    // released or overwritten by the second decode and there would be nothing to compare with.
    IQZVideoFrame* plain = slot;
    slot = nullptr;
    ASSERT_EQ(Decode(jpeg, code, 48), S_OK);
    ASSERT_NE(slot, nullptr);
    // The header and GetBufferWidth report the widened rows, while the format structure keeps the
    // picture's 37 columns apart from the 48 of the buffer.
    EXPECT_EQ(slot->GetHeader()->biWidth, 48);
    EXPECT_EQ(slot->GetBufferWidth(), 48);
    VideoFrameFormat f{};
    ASSERT_EQ(slot->GetFormat(&f), S_OK);
    EXPECT_EQ(f.lWidth, 37);
    EXPECT_EQ(f.lBufferWidth, 48);
    int differences = 0, padding = 0;
    for (int y = 0; y < 21; ++y) {
      for (int x = 0; x < 37; ++x) differences += PixelAt(slot, x, y) != PixelAt(plain, x, y);
      // Starts at 38, not 37: columns 36 and 37 share one chroma sample in the subsampled formats,
      // so column 37 carries the colour of the picture's last column and is not pure black.
      for (int x = 38; x < 48; ++x) padding += PixelAt(slot, x, y) != c.black;
    }
    EXPECT_EQ(differences, 0);
    EXPECT_EQ(padding, 0);
    plain->Release();
  }
  struct Bad {
    const char* reason;
    LONG bufferWidth;
  };
  for (const Bad& b : {Bad{"narrower than the picture", 36}, Bad{"negative", -48}, Bad{"beyond any picture", 1 << 20}}) {
    SCOPED_TRACE(b.reason);
    LONG code = kCodeYV12;
    EXPECT_EQ(Decode(jpeg, code, b.bufferWidth), E_INVALIDARG);
    // The slot still held a frame from the loop above when the first of these calls was made, so a
    // refused argument empties it as well.
    EXPECT_EQ(slot, nullptr);
  }
  LONG code = kCodeYV12;
  EXPECT_EQ(Decode(jpeg, code, 37), S_OK) << "exactly the picture's width";
}

TEST_F(DecoderTest, HeightMustBeZeroOrThePictures) {
  const std::vector<unsigned char> jpeg = Compress(MakePicture(32, 16), TJSAMP_420);
  LONG code = kOwnFormat;
  EXPECT_EQ(Decode(jpeg, code, 0, 16), S_OK);
  // The picture is 16 rows high. Smaller and larger heights are refused, and so is -16, the way a
  // bitmap header would ask for top-down rows.
  for (const LONG height : {8, 32, -16}) {
    SCOPED_TRACE(height);
    code = kOwnFormat;
    EXPECT_EQ(Decode(jpeg, code, 0, height), E_INVALIDARG);
    EXPECT_EQ(slot, nullptr);
  }
}

// A frame in the slot that nobody else holds and whose format fits is decoded into again; any
// other frame is released and replaced, and a frame someone still holds keeps its pixels.
TEST_F(DecoderTest, FittingFrameInTheSlotIsReused) {
  const std::vector<unsigned char> first = Compress(MakePicture(40, 20), TJSAMP_420);
  const Picture other = MakePicture(40, 20);
  std::vector<unsigned char> second;
  {
    Picture inverted = other;
    // Same size, so the frame's format fits, but with different pixels: overwriting a frame cannot
    // go unnoticed when its pixels are compared below.
    for (auto& b : inverted.bgr) b = static_cast<std::uint8_t>(255 - b);
    second = Compress(inverted, TJSAMP_420);
  }
  LONG code = kCodeYV12;
  ASSERT_EQ(Decode(first, code), S_OK);
  // Only the pointer is kept, without AddRef. An extra reference would make the frame count as
  // held by someone else and prevent the reuse tested here.
  IQZVideoFrame* a = slot;
  const std::uint64_t blocks = GetDibAllocationCount();
  ASSERT_EQ(Decode(second, code), S_OK);
  EXPECT_EQ(slot, a) << "same format, only the slot holds it";
  EXPECT_EQ(GetDibAllocationCount(), blocks) << "no new image";
  EXPECT_EQ(RefCount(slot), 1u);

  // Another colour code: the old frame is released, a new one made.
  a->AddRef();
  code = kCodeYUY2;
  // The test's extra reference keeps the old frame alive past the call, so its count can still be
  // read: 2 before, 1 once the decoder has released the slot's.
  ASSERT_EQ(Decode(second, code), S_OK);
  EXPECT_NE(slot, a);
  EXPECT_EQ(RefCount(a), 1u) << "only the test's own reference is left";
  a->Release();

  // A frame someone else holds is not written to.
  IQZVideoFrame* held = slot;
  held->AddRef();
  const std::array<int, 3> before = PixelAt(held, 5, 5);
  // Size and colour code are the same as those of the held frame, so the second reference alone is
  // what stops the decoder from writing into it.
  ASSERT_EQ(Decode(first, code), S_OK);
  EXPECT_NE(slot, held);
  EXPECT_EQ(PixelAt(held, 5, 5), before);
  EXPECT_EQ(RefCount(held), 1u);
  held->Release();

  // Another buffer width is another format.
  IQZVideoFrame* narrow = slot;
  narrow->AddRef();
  // The picture is 40 columns wide, so the frame in the slot has rows of 40 and cannot serve a
  // request for 44.
  ASSERT_EQ(Decode(first, code, 44), S_OK);
  EXPECT_NE(slot, narrow);
  EXPECT_EQ(RefCount(narrow), 1u);
  narrow->Release();
}

// Overwrites the picture size in the frame header and leaves the compressed data as it was. The
// vector is passed by value, so the caller's JPEG stays intact.
std::vector<unsigned char> WithFrameSize(std::vector<unsigned char> jpeg, int width, int height) {
  // The search starts after the two bytes of the start marker, and its bound keeps index i + 8,
  // the last one written, inside the data.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // baseline frame header
      // Height comes before width, each with its high byte first: 9000 is 0x2328 and is stored as
      // 0x23, 0x28.
      jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
      jpeg[i + 6] = static_cast<unsigned char>(height);
      jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
      jpeg[i + 8] = static_cast<unsigned char>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

size_t ScanStart(const std::vector<unsigned char>& jpeg) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i;
  }
  // 0 can stand for "not found" because the search begins at 2; the caller asserts a result above
  // 0.
  return 0;
}

// Untrusted data: every failure is an error result with the slot emptied (the frame it held is
// released); pictures refused by their header are refused before any image is allocated.
TEST_F(DecoderTest, DamagedDataFailsAndEmptiesTheSlot) {
  const std::vector<unsigned char> good = Compress(MakePicture(64, 32), TJSAMP_420);
  const size_t sos = ScanStart(good);
  ASSERT_GT(sos, 0u);
  std::vector<unsigned char> garbage(500);
  // The bytes begin 3, 10, 17, so there is no JPEG start marker at the front.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 7 + 3);
  struct Case {
    const char* reason;
    std::vector<unsigned char> data;
    HRESULT expected;
    // True where the refusal must come before any image is allocated. The other cases have intact
    // headers and break off in the pixel data; for them the allocation count is not checked.
    bool refusedByHeader;
  };
  // The scan header of a three-component picture is 14 bytes long with its marker, so the cut at
  // sos + 14 leaves no pixel data at all. The size rows test separate limits: 20000 x 8 is only
  // 160000 pixels and is refused for its width, whereas 9000 x 9000 is 81000000, above 2^26 =
  // 67108864.
  const Case cases[] = {
      {"no bytes at all", {}, E_INVALIDARG, true},
      {"bytes that are no JPEG", garbage, kBadData, true},
      {"start and end markers only", {0xFF, 0xD8, 0xFF, 0xD9}, kBadData, true},
      {"cut inside the tables", {good.begin(), good.begin() + 40}, kBadData, true},
      {"cut right after the scan header", {good.begin(), good.begin() + static_cast<long>(sos) + 14}, kBadData, false},
      {"cut to half its length", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}, kBadData, false},
      {"width 0 in the frame header", WithFrameSize(good, 0, 32), kBadData, true},
      {"65000 x 65000 pixels", WithFrameSize(good, 65000, 65000), E_OUTOFMEMORY, true},
      {"20000 pixels wide", WithFrameSize(good, 20000, 8), E_OUTOFMEMORY, true},
      {"9000 x 9000 pixels (more than 2^26)", WithFrameSize(good, 9000, 9000), E_OUTOFMEMORY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    LONG code = kOwnFormat;
    // Every case starts with a good frame in the slot, so that a failing call has something to
    // release. The extra reference taken next keeps that frame readable afterwards.
    ASSERT_EQ(Decode(good, code), S_OK);
    IQZVideoFrame* previous = slot;
    previous->AddRef();
    const std::uint64_t blocks = GetDibAllocationCount();
    code = kOwnFormat;
    // An empty vector may return a null data pointer. The good picture's address with length 0 is
    // passed instead, so that the length is what gets refused.
    const HRESULT hr =
        decoder->Decode(&slot, c.data.empty() ? good.data() : c.data.data(), static_cast<ULONG>(c.data.size()), &code, 0, 0, 1, 0);
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(code, kOwnFormat) << "nothing written back";
    EXPECT_EQ(RefCount(previous), 1u) << "the slot's frame was released";
    previous->Release();
    if (c.refusedByHeader) {
      EXPECT_EQ(GetDibAllocationCount(), blocks) << "refused before allocating";
    }
  }
  // A null data pointer and null pointers for the slot and the colour code.
  LONG code = kOwnFormat;
  EXPECT_EQ(decoder->Decode(&slot, nullptr, 100, &code, 0, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(decoder->Decode(nullptr, good.data(), static_cast<ULONG>(good.size()), &code, 0, 0, 1, 0), E_POINTER);
  // Fills the slot again, so that the next call shows it is emptied even when the pointer for the
  // colour code is null.
  ASSERT_EQ(Decode(good, code), S_OK);
  EXPECT_EQ(decoder->Decode(&slot, good.data(), static_cast<ULONG>(good.size()), nullptr, 0, 0, 1, 0), E_POINTER);
  EXPECT_EQ(slot, nullptr);
  // The decoder still works after all of that.
  code = kOwnFormat;
  EXPECT_EQ(Decode(good, code), S_OK);
  EXPECT_EQ(code, kCodeYV12);
}

// Damaged bytes anywhere in a picture (fixed seed): every call either delivers a frame of the
// asked-for geometry or fails with the slot empty; nothing else happens (the sanitizer build
// watches the memory).
TEST_F(DecoderTest, RandomlyDamagedPicturesNeverMisbehave) {
  // A generator of its own with a fixed start value repeats the same damage on every run and
  // platform, so the round named in a failure can be run again. Unsigned arithmetic wraps by
  // definition, and the shift drops the low bits, which are the least random in this kind of
  // generator.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const LONG codes[] = {kOwnFormat, kCodeYUY2, kCodeRgb, kCodeYV12};
  int delivered = 0, failed = 0;
  for (const int subsamp : {TJSAMP_420, TJSAMP_422, TJSAMP_GRAY}) {
    const std::vector<unsigned char> good = Compress(MakePicture(35, 19), subsamp, 80);
    for (int round = 0; round < 150; ++round) {
      std::vector<unsigned char> bad = good;
      const int flips = 1 + static_cast<int>(next() % 4);
      // The XOR value is between 1 and 255, never 0, so each step really changes its byte.
      for (int i = 0; i < flips; ++i) bad[next() % bad.size()] ^= static_cast<unsigned char>(1 + next() % 255);
      // About a quarter of the rounds also cut the data, to a length between 1 and the full size;
      // the empty input is tested elsewhere.
      if (next() % 4 == 0) bad.resize(1 + next() % bad.size());
      const LONG asked = codes[round % 4];
      SCOPED_TRACE("layout " + std::to_string(subsamp) + ", round " + std::to_string(round));
      LONG code = asked;
      const HRESULT hr = Decode(bad, code);
      if (FAILED(hr)) {
        ++failed;
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(code, asked);
        continue;
      }
      ++delivered;
      ASSERT_NE(slot, nullptr);
      const BITMAPINFOHEADER* h = slot->GetHeader();
      EXPECT_EQ(static_cast<LONG>(h->biCompression), code);
      // With -1 the decoder may report any of its formats, since the damage can have changed the
      // sampling layout in the header. An explicit code must come back as asked.
      EXPECT_TRUE(asked == kOwnFormat || code == asked);
      // The size is not compared with 35 x 19, because a damaged header can name another size that
      // still decodes.
      EXPECT_GT(h->biWidth, 0);
      EXPECT_GT(h->biHeight, 0);
      // The frame must hold at least the 40-byte header and the image its own header describes. It
      // may be larger, for example by the colour table of RGB8.
      EXPECT_GE(slot->GetSize(), 40 + CalcImageSize(h->biWidth, h->biHeight, h->biBitCount, h->biCompression));
    }
  }
  RecordProperty("delivered", delivered);
  RecordProperty("failed", failed);
  EXPECT_GT(failed, 0) << "the damage is detected at least sometimes";
  EXPECT_GT(delivered, 0) << "damage to entropy data alone often still decodes";
}

TEST_F(DecoderTest, CodesItCannotMakeAreNotImplemented) {
  const std::vector<unsigned char> jpeg = Compress(MakePicture(16, 16), TJSAMP_420);
  struct Case {
    const char* name;
    LONG code;
  };
  // -2 shows that -1 alone asks for the decoder's own format. Negative values as such cannot mean
  // that, because the RGB24 and RGB8 codes are negative too when held in a LONG.
  const Case cases[] = {{"NV12 (no converter)", FourCC("NV12")}, {"I420 (no colour GUID)", FourCC("I420")},
                        {"RGBA", FourCC("RGBA")},               {"YVU9", FourCC("YVU9")},
                        {"BI_JPEG", 4},                          {"an unknown code", 0x12345678},
                        {"-2", -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LONG code = kOwnFormat;
    // Puts a frame into the slot first, so the check for an empty slot means that the refused call
    // released it.
    ASSERT_EQ(Decode(jpeg, code), S_OK);
    code = c.code;
    EXPECT_EQ(Decode(jpeg, code), E_NOTIMPL);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(slot, nullptr);
  }
}

TEST_F(DecoderTest, WithoutAllocatorDecodeFailsCleanly) {
  const std::vector<unsigned char> jpeg = Compress(MakePicture(16, 16), TJSAMP_420);
  LONG code = kOwnFormat;
  ASSERT_EQ(Decode(jpeg, code), S_OK);
  // The slot holds a frame at this point, yet the count is 2, so a frame does not add to its
  // allocator's reference count.
  ASSERT_EQ(RefCount(allocator), 2u) << "the test's and the decoder's";
  ASSERT_EQ(decoder->SetAllocator(nullptr, 0), S_OK);
  EXPECT_EQ(RefCount(allocator), 1u) << "a null allocator releases the old one";
  code = kOwnFormat;
  // The frame still in the slot came from the allocator just given back; the failing call releases
  // it as well.
  EXPECT_EQ(Decode(jpeg, code), E_UNEXPECTED);
  EXPECT_EQ(slot, nullptr);

  IJpegDecoder* fresh = module.CreateDecoder();
  ASSERT_NE(fresh, nullptr);
  code = kOwnFormat;
  // A decoder that was never given an allocator answers just like one whose allocator was taken
  // away.
  EXPECT_EQ(fresh->Decode(&slot, jpeg.data(), static_cast<ULONG>(jpeg.size()), &code, 0, 0, 1, 0), E_UNEXPECTED);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(fresh->Release(), 0u);
}

TEST_F(DecoderTest, SetAllocatorKeepsExactlyOneReference) {
  CQZVideoAllocator* second = CreateVideoAllocator(TEXT("codec test allocator 2"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(RefCount(allocator), 2u);
  ASSERT_EQ(decoder->SetAllocator(second, 0), S_OK);
  EXPECT_EQ(RefCount(allocator), 1u);
  EXPECT_EQ(RefCount(second), 2u);
  // Setting the same allocator again must take one reference and drop one: 3 would be a leak, and
  // 1 would leave the decoder without a reference of its own.
  ASSERT_EQ(decoder->SetAllocator(second, 0), S_OK);
  EXPECT_EQ(RefCount(second), 2u) << "the same allocator again";
  // The frames come from the allocator given last.
  const std::vector<unsigned char> jpeg = Compress(MakePicture(16, 16), TJSAMP_444);
  LONG code = kOwnFormat;
  ASSERT_EQ(Decode(jpeg, code), S_OK);
  // The in-use counts show which allocator made the frame: one from the second, none from the
  // fixture's.
  EXPECT_EQ(second->GetNumInUse(), 1);
  EXPECT_EQ(allocator->GetNumInUse(), 0);
  // The frame, the decoder and then the second allocator are released here because TearDown does
  // not know the second one. The pointers are set to null so that TearDown skips them.
  slot->Release();
  slot = nullptr;
  EXPECT_EQ(decoder->Release(), 0u);
  decoder = nullptr;
  EXPECT_EQ(second->Release(), 0u) << "the decoder's reference went with it";
}

}  // namespace

#else

#include <gtest/gtest.h>

// Built in place of all the tests above when the path of the codec module is not defined, so the
// test report shows a skipped test with its reason instead of nothing.
TEST(CodecDecode, NeedsTheCodecModule) {
  GTEST_SKIP() << "the codec module QZJPEG_x64 is not built here (TurboJPEG was not found)";
}

#endif  // QZV_CODEC_PATH
