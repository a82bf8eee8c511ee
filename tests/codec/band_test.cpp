// One picture decoded in bands on several threads: every frame equal byte for byte to the decode
// on one thread (and its planes to TurboJPEG's), over sampling layouts, odd sizes and restart
// intervals of a row, half a row and two rows; pictures whose intervals do not start MCU rows, or
// that have none, decoded whole; damaged pictures answered as on one thread.
#if defined(QZV_CODEC_PATH) && defined(QZV_TEST_HAS_JPEGLIB)

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CodecTestKit.h"
#include "support/JpegRestartEncode.h"
#include "video/DibGeometry.h"

namespace {

using namespace codectest;

// The smooth test pattern with noise from a fixed seed, so that every block has coefficients.
std::vector<std::uint8_t> NoisyPixels(int width, int height, int components) {
  // The noise goes over MakePicture's gradients, which alone would leave blocks with few
  // coefficients.
  const Picture smooth = MakePicture(width, height);
  std::vector<std::uint8_t> out(static_cast<size_t>(width) * height * components);
  std::uint32_t seed = 12345;
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    for (int c = 0; c < components; ++c) {
      seed = seed * 1664525u + 1013904223u;
      // The top five bits of the seed give 0 to 31, so the noise runs from -16 to 15. The seed
      // itself wraps modulo 2^32, which is well defined for unsigned values and gives the same
      // picture on each run.
      const int noise = static_cast<int>(seed >> 27) - 16;
      // The source is BGR, and 2 - c turns the order round: components 0, 1, 2 are red, green,
      // blue. With one component the picture is the red channel alone.
      const int v = smooth.bgr[3 * i + static_cast<size_t>(2 - c)] + noise;
      out[i * components + c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return out;
}

std::vector<unsigned char> RestartJpeg(int width, int height, const qzvtest::RestartJpegOptions& o) {
  const std::vector<std::uint8_t> pixels = NoisyPixels(width, height, o.components);
  std::vector<unsigned char> jpeg = qzvtest::EncodeJpegWithRestarts(pixels.data(), width, height, o);
  EXPECT_FALSE(jpeg.empty());
  return jpeg;
}

// Offsets of the RSTn markers in a picture's scan.
std::vector<size_t> RestartMarkers(const std::vector<unsigned char>& jpeg) {
  // Matching bare byte pairs is enough inside the scan, because entropy-coded data follows each
  // 0xFF of its own with a stuffed 0x00. Each offset is that of the marker's 0xFF, so the data
  // after it starts two bytes on.
  std::vector<size_t> out;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) out.push_back(i);
  }
  return out;
}

// The outcome of one decode, copied out so that it outlives the frame. After a failed decode the
// bytes stay empty and the sizes 0, so two failures compare equal when their hr and code do.
struct Decoded {
  HRESULT hr = E_FAIL;
  LONG code = 0;
  std::vector<std::uint8_t> bytes;  // the frame's image
  LONG width = 0, height = 0;
};

// Holds two decoders from the same module and allocator. Only one is given band threads, so the
// other serves as the reference for each comparison.
class BandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Loaded()) << QZV_CODEC_PATH;
    allocator = CreateVideoAllocator(TEXT("band test allocator"));
    ASSERT_NE(allocator, nullptr);
    whole = module.CreateDecoder();
    banded = module.CreateDecoder();
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(banded, nullptr);
    ASSERT_EQ(whole->SetAllocator(allocator, 0), S_OK);
    ASSERT_EQ(banded->SetAllocator(allocator, 0), S_OK);
    ASSERT_EQ(banded->QueryInterface(IID_IJpegBandDecoder, reinterpret_cast<void**>(&bands)), S_OK);
    ASSERT_NE(bands, nullptr);
    EXPECT_EQ(RefCount(banded), 2u) << "the band interface is the decoder's own reference count";
    // The band counts in kCases hold for this value. The setting stays with the decoder until the
    // next call, and `whole` is never given one.
    ASSERT_EQ(bands->SetBandThreads(4), S_OK);
  }
  void TearDown() override {
    // This pointer counts on the same object as `banded`, so it has to go first for the Release
    // below to reach 0. The null checks matter because TearDown also runs after an ASSERT in SetUp
    // has failed.
    if (bands) bands->Release();
    if (banded) {
      EXPECT_EQ(banded->Release(), 0u);
    }
    if (whole) {
      EXPECT_EQ(whole->Release(), 0u);
    }
    if (allocator) allocator->Release();
  }

  static Decoded Run(IJpegDecoder* decoder, const std::vector<unsigned char>& jpeg, LONG code, LONG bufferWidth = 0) {
    Decoded d;
    d.code = code;
    IQZVideoFrame* frame = nullptr;
    // The code goes in as the format asked for and is read back afterwards as the one the decoder
    // reports, which is how kOwnFormat turns into a real code.
    d.hr = decoder->Decode(&frame, jpeg.data(), static_cast<ULONG>(jpeg.size()), &d.code, bufferWidth, 0, 1, 0);
    if (SUCCEEDED(d.hr) && frame) {
      const BITMAPINFOHEADER* h = frame->GetHeader();
      const auto* bits = static_cast<const std::uint8_t*>(frame->GetBits());
      // The copy has to be made before the frame is released below, since the bits belong to the
      // frame.
      d.bytes.assign(bits, bits + GetDibImageSize(h));
      d.width = h->biWidth;
      d.height = h->biHeight;
    }
    EXPECT_EQ(frame == nullptr, FAILED(d.hr)) << "a failing decode leaves the slot empty";
    if (frame) frame->Release();
    return d;
  }

  // The banded decode is the whole one: the same answer, code and bytes.
  void ExpectSame(const std::vector<unsigned char>& jpeg, LONG code, LONG bufferWidth = 0) {
    // Both decoders get the same pictures in the same order, so whatever they keep from earlier
    // pictures matches too. The banded decode runs last, and GetLastBands read after this call
    // refers to this picture.
    const Decoded a = Run(whole, jpeg, code, bufferWidth);
    const Decoded b = Run(banded, jpeg, code, bufferWidth);
    EXPECT_EQ(b.hr, a.hr);
    EXPECT_EQ(b.code, a.code);
    ASSERT_EQ(b.bytes.size(), a.bytes.size());
    EXPECT_TRUE(b.bytes == a.bytes) << "the banded frame differs from the whole decode's";
  }

  CodecModule module;
  IQZVideoAllocator* allocator = nullptr;
  IJpegDecoder* whole = nullptr;
  IJpegDecoder* banded = nullptr;
  IJpegBandDecoder* bands = nullptr;
};

struct BandCase {
  const char* name;
  int width, height;
  qzvtest::RestartJpegOptions options;
  int bands;  // at 4 threads, for the codes made from planes; 0: decoded whole
};

// The interval is given either in MCUs or in MCU rows, with the other left 0. Both 0 gives a
// picture without restart markers.
qzvtest::RestartJpegOptions Sampled(int components, int h, int v, unsigned mcus, int rows) {
  qzvtest::RestartJpegOptions o;
  o.components = components;
  o.hSamp = h;
  o.vSamp = v;
  o.restartMcus = mcus;
  o.restartRows = rows;
  return o;
}

// The band count is limited by the 4 threads and by the intervals available. 64x48 at 4:2:0 has
// 16-line MCU rows, so three rows give 3 bands; 64x64 with two-row intervals has only two
// intervals, so 2. A band needs an interval that starts an MCU row: with 3 MCUs in rows of 10,
// intervals start at MCU 0, 3, 6, 9, 12, and the second row, at MCU 10, has none.
const BandCase kCases[] = {
    {"4:2:0, an interval a row (9 rows)", 176, 144, Sampled(3, 2, 2, 0, 1), 4},
    {"4:2:0 at an odd size, the last row short", 175, 97, Sampled(3, 2, 2, 0, 1), 4},
    {"4:2:0, three rows in three bands", 64, 48, Sampled(3, 2, 2, 0, 1), 3},
    {"4:2:0, an interval two rows, four rows in two bands", 64, 64, Sampled(3, 2, 2, 0, 2), 2},
    {"4:2:2, an interval half a row (5 of 10 MCUs)", 160, 64, Sampled(3, 2, 1, 5, 0), 4},
    {"4:2:2 at an odd size, an interval a fifth of a row", 159, 61, Sampled(3, 2, 1, 2, 0), 4},
    {"4:4:4, an interval two rows (5 bands of rows)", 120, 72, Sampled(3, 1, 1, 0, 2), 4},
    {"4:4:4 at an odd size, the last interval one row short", 121, 75, Sampled(3, 1, 1, 0, 2), 4},
    {"4:1:1, an interval a row", 131, 40, Sampled(3, 4, 1, 0, 1), 4},
    {"greyscale, an interval a row", 100, 50, Sampled(1, 1, 1, 0, 1), 4},
    // Decoded whole.
    {"an interval of 3 MCUs in rows of 10: intervals start inside rows", 160, 64, Sampled(3, 2, 1, 3, 0), 0},
    {"an interval of 15 MCUs in rows of 10", 160, 64, Sampled(3, 2, 1, 15, 0), 0},
    {"no restart intervals", 176, 144, Sampled(3, 2, 2, 0, 0), 0},
    {"one interval the whole picture", 64, 32, Sampled(3, 2, 2, 0, 2), 0},
    {"one MCU row", 64, 16, Sampled(3, 2, 2, 0, 1), 0},
};

TEST_F(BandTest, BandedFramesEqualTheWholeDecodeInEveryCode) {
  for (const BandCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> jpeg = RestartJpeg(c.width, c.height, c.options);
    ASSERT_FALSE(jpeg.empty());
    // The decoder's own choice is RGB for 4:1:1 and 8-bit grey for greyscale, both decoded whole.
    const bool planarNative = c.options.components == 3 && c.options.hSamp != 4;
    struct CodeCase {
      LONG code;
      LONG bufferWidth;
      bool fromPlanes;
    } codes[] = {
        {kOwnFormat, 0, planarNative}, {kOwnFormat, c.width + 7, planarNative}, {kCodeYUY2, 0, true},
        {kCodeYV12, 0, true},          {kCodeYV24, c.width + 1, true},         {kCodeRgb, 0, false},
    };
    for (const CodeCase& k : codes) {
      SCOPED_TRACE("code " + std::to_string(k.code) + ", buffer width " + std::to_string(k.bufferWidth));
      ExpectSame(jpeg, k.code, k.bufferWidth);
      // An RGB decode must report 0 even straight after a banded one, so the count has to describe
      // the latest decode and not keep an older value.
      EXPECT_EQ(bands->GetLastBands(), k.fromPlanes ? c.bands : 0);
    }
    // The planes are TurboJPEG's own.
    if (planarNative) {
      const Planes ref = ReferencePlanes(jpeg);
      // Buffer width 0 keeps the rows as wide as the picture, so the planes can be compared with
      // the reference as single blocks.
      const Decoded d = Run(banded, jpeg, kOwnFormat);
      ASSERT_EQ(d.hr, S_OK);
      ASSERT_GE(d.bytes.size(), ref.y.size());
      EXPECT_EQ(std::memcmp(d.bytes.data(), ref.y.data(), ref.y.size()), 0) << "luma";
      if (c.options.components == 3) {
        // "YV12" stores V first, the others U.
        const bool vFirst = d.code == kCodeYV12;
        // The planes follow each other without gaps. For 175x97 at 4:2:0 luma takes 16975 bytes,
        // so the first chroma plane starts at 16975 and the second 88 x 49 = 4312 bytes later, at
        // 21287.
        const std::uint8_t* first = d.bytes.data() + ref.y.size();
        const std::uint8_t* second = first + ref.u.size();
        EXPECT_EQ(std::memcmp(vFirst ? second : first, ref.u.data(), ref.u.size()), 0) << "U";
        EXPECT_EQ(std::memcmp(vFirst ? first : second, ref.v.data(), ref.v.size()), 0) << "V";
      }
    }
  }
}

TEST_F(BandTest, BandsFollowTheThreadsAskedFor) {
  // 20 MCU rows, an interval each.
  const std::vector<unsigned char> jpeg = RestartJpeg(48, 320, Sampled(3, 2, 2, 0, 1));
  // With 20 intervals in the picture, the thread setting alone decides the count up to 16. Values
  // out of range are accepted with S_OK and clamped, not refused.
  const struct {
    LONG threads;
    LONG bands;
    const char* why;
  } kThreads[] = {
      {-3, 0, "less than one: the caller's thread only"}, {0, 0, "the caller's thread only"},
      {1, 0, "the caller's thread only"}, {2, 2, "two threads"}, {7, 7, "as many bands as threads"},
      {16, 16, "the most"}, {100, 16, "capped at 16"},
  };
  for (const auto& t : kThreads) {
    SCOPED_TRACE(t.why);
    ASSERT_EQ(bands->SetBandThreads(t.threads), S_OK);
    ExpectSame(jpeg, kCodeYV12);
    EXPECT_EQ(bands->GetLastBands(), t.bands);
  }
}

TEST_F(BandTest, DamagedPicturesGetTheWholeDecodesAnswer) {
  const std::vector<unsigned char> good = RestartJpeg(176, 144, Sampled(3, 2, 2, 0, 1));
  const std::vector<size_t> rst = RestartMarkers(good);
  // Marker k ends the data of MCU row k and row k + 1 follows it, so the damages below can aim at
  // a row by its index: r[5] + 10 lies in row 6.
  ASSERT_EQ(rst.size(), 8u) << "9 intervals";
  using Damage = void (*)(std::vector<unsigned char>&, const std::vector<size_t>&);
  const struct {
    const char* name;
    Damage damage;
  } kDamages[] = {
      {"a segment of the third band overwritten",
       [](std::vector<unsigned char>& j, const std::vector<size_t>& r) {
         // A remainder modulo 255 is at most 254, so no 0xFF is written and the damage stays
         // within the coefficients without adding a marker.
         for (size_t i = r[5] + 10; i < r[5] + 60; ++i) j[i] = static_cast<unsigned char>(i * 37 % 255);
       }},
      {"the last band's data cut short before EOI",
       [](std::vector<unsigned char>& j, const std::vector<size_t>& r) {
         // The last 40 bytes stay: the tail of the last row's data and the EOI.
         j.erase(j.begin() + static_cast<std::ptrdiff_t>(r[7] + 2), j.end() - 40);
       }},
      {"a segment's data shortened before its marker",
       [](std::vector<unsigned char>& j, const std::vector<size_t>& r) {
         // The marker itself stays, so row 4 runs out of data early while the rows after it still
         // start at their markers.
         j.erase(j.begin() + static_cast<std::ptrdiff_t>(r[4] - 30), j.begin() + static_cast<std::ptrdiff_t>(r[4]));
       }},
      {"a restart marker removed",
       [](std::vector<unsigned char>& j, const std::vector<size_t>& r) {
         // Both marker bytes go, so the data of rows 3 and 4 run together and one interval fewer
         // can be found.
         j.erase(j.begin() + static_cast<std::ptrdiff_t>(r[3]), j.begin() + static_cast<std::ptrdiff_t>(r[3] + 2));
       }},
      {"restart markers out of sequence",
       [](std::vector<unsigned char>& j, const std::vector<size_t>& r) { j[r[2] + 1] = 0xD6; }},
      {"the picture cut in the middle of its scan",
       [](std::vector<unsigned char>& j, const std::vector<size_t>&) { j.resize(j.size() * 6 / 10); }},
      {"EOI missing", [](std::vector<unsigned char>& j, const std::vector<size_t>&) { j.resize(j.size() - 2); }},
      {"an EOI in the middle of the scan",
       [](std::vector<unsigned char>& j, const std::vector<size_t>& r) {
         // The two bytes form an EOI inside row 5, with the rest of the scan still behind it.
         j[r[4] + 20] = 0xFF;
         j[r[4] + 21] = 0xD9;
       }},
      {"the first band's first segment overwritten with fill",
       [](std::vector<unsigned char>& j, const std::vector<size_t>& r) {
         std::memset(j.data() + r[0] - 200, 0x00, 150);
       }},
  };
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.name);
    // Each damage needs a fresh copy, because the offsets in `rst` are only right for the
    // undamaged picture.
    std::vector<unsigned char> jpeg = good;
    d.damage(jpeg, rst);
    // Both codes are made from planes, so the banded decoder would use bands for them on a good
    // picture. The damage may lead to an error or to a frame; only agreement with the whole decode
    // is required.
    for (LONG code : {kOwnFormat, kCodeYUY2}) ExpectSame(jpeg, code);
    // The decoder goes on decoding good pictures in bands.
    ExpectSame(good, kOwnFormat);
    EXPECT_EQ(bands->GetLastBands(), 4);
  }
}

TEST_F(BandTest, PicturesThatLeaveOutATableAreDecodedWhole) {
  // A decoder fills a table a picture leaves out from the pictures it decoded before, which the
  // band threads' decoders have not seen.
  const std::vector<unsigned char> good = RestartJpeg(176, 144, Sampled(3, 2, 2, 0, 1));
  for (unsigned char marker : {0xC4, 0xDB}) {
    SCOPED_TRACE(marker == 0xC4 ? "no DHT" : "no DQT");
    std::vector<unsigned char> jpeg = good;
    size_t removed = 0;
    // Walks the header segments from behind the two-byte SOI and stops at SOS (0xDA), after which
    // entropy-coded data follows and segment lengths no longer lead from marker to marker.
    for (size_t i = 2; i + 3 < jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
      // The big-endian length field counts itself but not the marker, hence the extra 2: length
      // bytes 0x00 0x43 mean 67, so the segment takes 69 bytes.
      const size_t length = 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
      if (jpeg[i + 1] == marker) {
        // The next segment moves down to offset i, so i must not advance here, or a second table
        // segment right behind this one would be skipped.
        jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.begin() + static_cast<std::ptrdiff_t>(i + length));
        ++removed;
      } else {
        i += length;
      }
    }
    ASSERT_GT(removed, 0u);
    // This order matters: without the good picture first, the tables missing from the next one
    // might not be known to either decoder.
    ExpectSame(good, kOwnFormat);  // both decoders have seen the picture's tables
    ExpectSame(jpeg, kOwnFormat);
    // Equal frames alone would not show which path was taken; the 0 confirms that the picture was
    // not split into bands.
    EXPECT_EQ(bands->GetLastBands(), 0);
  }
}

}  // namespace

#endif  // QZV_CODEC_PATH && QZV_TEST_HAS_JPEGLIB
