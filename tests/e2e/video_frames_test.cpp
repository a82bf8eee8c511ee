// A host pulls decoded video frames out of QZV files through the built plug-in module and the
// real codec module beside it: pictures encoded with TurboJPEG in the test, frame-coded and
// field-coded, masked and plain, delivered as RGB, YV12 and YUY2. Only the contract header, the
// platform loader and the test support are used.
#ifdef QZV_CODEC_PATH

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/JpegEncode.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::Bytes;

struct Rgb {
  int r, g, b;
};

// A picture whose top half is one colour and bottom half another, as a JPEG (4:2:0).
Bytes TwoToneJpeg(int width, int height, Rgb top, Rgb bottom) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const Rgb c = y < height / 2 ? top : bottom;
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(c.r);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  }
  std::string error;
  Bytes out = qzvtest::EncodeJpegPicture(rgb.data(), width, height, TJPF_RGB, TJSAMP_420, 95, &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
}

// Studio-range luma of a colour, the way a JPEG decoder's YCbCr gives it (full range).
int Luma(Rgb c) { return static_cast<int>(0.299 * c.r + 0.587 * c.g + 0.114 * c.b + 0.5); }

const BYTE* Bits(const BITMAPINFOHEADER* h) { return reinterpret_cast<const BYTE*>(h) + h->biSize; }

// The pixel at display position (x, y) of a bottom-up 24-bit RGB frame, as R, G, B.
Rgb RgbPixel(const BITMAPINFOHEADER* h, int x, int y) {
  const int stride = ((h->biWidth * 24 + 31) / 32) * 4;
  const BYTE* row = Bits(h) + static_cast<std::size_t>(h->biHeight - 1 - y) * stride;
  return {row[x * 3 + 2], row[x * 3 + 1], row[x * 3 + 0]};
}

::testing::AssertionResult Near(Rgb got, Rgb want, int tolerance = 10) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << "), want ("
                                       << want.r << ", " << want.g << ", " << want.b << ")";
}

const Rgb kColours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 60}, {30, 30, 30}, {240, 240, 240}};

// The module loaded with the codec module beside it, a host with the colour features, a reader.
class VideoFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Load(QZV_MODULE_PATH)) << QZV_MODULE_PATH;
    ASSERT_TRUE(module.setHost && module.getClassObject && module.canUnloadNow);
    host.AddInterface(IID_IHostLogger, &logger);
    host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
    host.SetFeature(QZV_FEATURE_YV12_TO_YUY2, S_OK);
    ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
    ASSERT_EQ(module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)), S_OK);
    ASSERT_EQ(stream->QueryInterface(IID_IQZColorFormatSupport, reinterpret_cast<void**>(&colors)), S_OK);
  }
  void TearDown() override {
    if (colors) colors->Release();
    if (stream) {
      EXPECT_EQ(stream->Release(), 0u);
    }
    if (module.canUnloadNow) {
      EXPECT_EQ(module.canUnloadNow(), S_OK) << "every reader reference is back";
    }
    if (module.setHost) module.setHost(nullptr, nullptr);
    // The plug-in handed this test's host to the codec module, which stays loaded for the rest of
    // the process: take the host back before it goes out of scope.
    {
      const qzvtest::LoadedModule codec(QZV_CODEC_PATH);
      if (codec.setHost) codec.setHost(nullptr, nullptr);
    }
    EXPECT_EQ(host.RefCount(), 0) << "every host reference is back";
    if (module.Loaded()) {
      EXPECT_TRUE(module.Free());
    }
  }

  // A frame-coded capture of n 64 x 32 pictures, frame i in kColours[i] over kColours[i + 1].
  qzvtest::CaptureSpec Pictures(std::size_t n) {
    qzvtest::CaptureSpec spec;
    spec.header.lWidth = 64;
    spec.header.lHeight = 32;
    for (std::size_t i = 0; i < n; ++i) {
      qzvtest::FrameSpec f = qzvtest::FrameSpec::Video(0);
      f.picture = TwoToneJpeg(64, 32, kColours[i], kColours[i + 1]);
      spec.frames.push_back(f);
    }
    return spec;
  }
  HRESULT Open(const qzvtest::CaptureSpec& spec, const char* name) {
    const std::string path = dir.Write(name, qzvtest::BuildCapture(spec).bytes);
    return stream->Init(path.c_str(), nullptr, 0);
  }
  const BITMAPINFOHEADER* Frame(LONGLONG ms) {
    const BITMAPINFOHEADER* header = nullptr;
    const HRESULT hr = stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0);
    EXPECT_EQ(hr, S_OK) << "frame at " << ms << " ms";
    return SUCCEEDED(hr) ? header : nullptr;
  }

  qzvtest::FakeHostLogger logger;  // outlives the host
  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
  qzvtest::LoadedModule module;
  IQZVideoStream* stream = nullptr;
  IQZColorFormatSupport* colors = nullptr;
};

TEST_F(VideoFrames, RgbFramesByTimeUpToTheEndTimeWithRepeatsFromTheCache) {
  ASSERT_EQ(Open(Pictures(4), "rgb.qzv"), S_OK);
  LONGLONG end = 0;
  ASSERT_EQ(stream->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &end), S_OK);
  ASSERT_EQ(end, 160);
  const struct {
    LONGLONG ms;
    int frame;
  } cases[] = {{0, 0}, {40, 1}, {119, 2}, {end, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const BITMAPINFOHEADER* h = Frame(c.ms);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->biWidth, 64);
    EXPECT_EQ(h->biHeight, 32);
    EXPECT_EQ(h->biBitCount, 24);
    EXPECT_EQ(h->biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_TRUE(Near(RgbPixel(h, 10, 4), kColours[c.frame])) << "top half";
    EXPECT_TRUE(Near(RgbPixel(h, 50, 28), kColours[c.frame + 1])) << "bottom half";
  }
  const BITMAPINFOHEADER* last = Frame(end);
  EXPECT_EQ(Frame(end - 1), last) << "the same time again gives the same frame";
  LONGLONG past = end + 40;
  const BITMAPINFOHEADER* header = nullptr;
  EXPECT_EQ(stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &past, nullptr, &header, nullptr, 0), E_FAIL);
  EXPECT_EQ(header, nullptr);
  EXPECT_EQ(stream->Exit(), S_OK);
}

TEST_F(VideoFrames, Yv12AndConvertedYuy2CarryTheSamePicture) {
  ASSERT_EQ(Open(Pictures(2), "yuv.qzv"), S_OK);
  ASSERT_EQ(colors->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
  const BITMAPINFOHEADER* yv12 = Frame(40);
  ASSERT_NE(yv12, nullptr);
  ASSERT_EQ(yv12->biCompression, QZV_COLOR_YV12.Data1);
  ASSERT_EQ(yv12->biWidth, 64);
  ASSERT_EQ(yv12->biHeight, 32);
  const std::size_t w = 64, h = 32;
  const Bytes planes(Bits(yv12), Bits(yv12) + w * h * 3 / 2);
  EXPECT_NEAR(planes[4 * w + 10], Luma(kColours[1]), 6);
  EXPECT_NEAR(planes[28 * w + 50], Luma(kColours[2]), 6);

  ASSERT_EQ(colors->SetColorFormat(&QZV_COLOR_YUY2, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
  const BITMAPINFOHEADER* yuy2 = Frame(40);
  ASSERT_NE(yuy2, nullptr);
  EXPECT_EQ(yuy2->biCompression, QZV_COLOR_YUY2.Data1);
  ASSERT_EQ(yuy2->biWidth, 64);
  ASSERT_EQ(yuy2->biHeight, 32);
  const BYTE* p = Bits(yuy2);
  const BYTE* v = planes.data() + w * h;
  const BYTE* u = v + w * h / 4;
  int mismatches = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; x += 2) {
      const BYTE* px = p + y * w * 2 + x * 2;
      const std::size_t c = (y / 2) * (w / 2) + x / 2;
      if (px[0] != planes[y * w + x] || px[2] != planes[y * w + x + 1] || px[1] != u[c] || px[3] != v[c]) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0) << "YUY2 is the YV12 picture repacked, byte for byte";
  EXPECT_EQ(stream->Exit(), S_OK);
}

TEST_F(VideoFrames, FieldCodedAndMaskedFramesWeaveBothFields) {
  qzvtest::CaptureSpec spec;
  spec.header.lWidth = 64;
  spec.header.lHeight = 32;
  spec.fieldCoded = true;  // first field order: field A on the even lines
  spec.mask = 0x5A5AC3C3u;
  for (int i = 0; i < 2; ++i) {
    qzvtest::FrameSpec f = qzvtest::FrameSpec::Video(0);
    f.fieldA = TwoToneJpeg(64, 16, kColours[4], kColours[4]);
    f.fieldB = TwoToneJpeg(64, 16, kColours[5], kColours[5]);
    spec.frames.push_back(f);
  }
  ASSERT_EQ(Open(spec, "fields.qzv"), S_OK);
  const BITMAPINFOHEADER* h = Frame(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->biWidth, 64);
  EXPECT_EQ(h->biHeight, 32);
  for (int line = 0; line < 32; ++line) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(Near(RgbPixel(h, 20, line), line % 2 == 0 ? kColours[4] : kColours[5]));
  }

  // The same weave in the decoder's own format: the luma lines alternate.
  ASSERT_EQ(colors->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
  const BITMAPINFOHEADER* yv12 = Frame(40);
  ASSERT_NE(yv12, nullptr);
  ASSERT_EQ(yv12->biCompression, QZV_COLOR_YV12.Data1);
  ASSERT_EQ(yv12->biHeight, 32);
  for (int line = 0; line < 32; ++line) {
    SCOPED_TRACE(line);
    EXPECT_NEAR(Bits(yv12)[line * 64 + 20], Luma(line % 2 == 0 ? kColours[4] : kColours[5]), 6);
  }
  EXPECT_EQ(stream->Exit(), S_OK);
}

TEST_F(VideoFrames, AFrameThatIsNoJpegFailsAndTheNextOneStillDecodes) {
  qzvtest::CaptureSpec spec = Pictures(3);
  spec.frames[1].picture = qzvtest::Ascii("this is not a JPEG picture at all");
  ASSERT_EQ(Open(spec, "bad.qzv"), S_OK);
  LONGLONG ms = 40;
  const BITMAPINFOHEADER* header = nullptr;
  EXPECT_EQ(stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0), E_FAIL);
  EXPECT_EQ(header, nullptr);
  const BITMAPINFOHEADER* next = Frame(80);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(Near(RgbPixel(next, 10, 4), kColours[2]));
  EXPECT_EQ(stream->Exit(), S_OK);
}

// Decoding ahead on worker threads, with the real codec: a walk forward gives the bytes of the
// one-thread path in every colour format, frame-coded and field-coded with a mask, whether the
// environment or the host turns it on.
TEST_F(VideoFrames, AWalkDecodedAheadGivesTheOneThreadBytes) {
  qzvtest::CaptureSpec fields;
  fields.header.lWidth = 64;
  fields.header.lHeight = 32;
  fields.fieldCoded = true;
  fields.mask = 0x5A5AC3C3u;
  for (std::size_t i = 0; i < 5; ++i) {
    qzvtest::FrameSpec f = qzvtest::FrameSpec::Video(0);
    f.fieldA = TwoToneJpeg(64, 16, kColours[i], kColours[i + 1]);
    f.fieldB = TwoToneJpeg(64, 16, kColours[i + 1], kColours[i]);
    fields.frames.push_back(f);
  }
  const struct Case {
    const char* name;
    qzvtest::CaptureSpec spec;
    const GUID* colour;
  } cases[] = {
      {"RGB", Pictures(5), nullptr},
      {"YV12", Pictures(5), &QZV_COLOR_YV12},
      {"YUY2", Pictures(5), &QZV_COLOR_YUY2},
      {"fields, masked", fields, &QZV_COLOR_YV12},
      {"fields, masked, RGB", fields, nullptr},
  };
  // How it is turned on: the environment's thread count, or the host's answer to our question.
  const struct Setting {
    const char* env;
    bool hostAnswers;
  } settings[] = {{"0", false}, {"3", false}, {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Bytes>> walks;
    for (const Setting& setting : settings) {
      SetEnvironmentVariableA("QZV_DECODE_AHEAD", setting.env);
      host.SetFeature(QZV_FEATURE_DECODE_AHEAD, setting.hostAnswers ? S_OK : E_NOTIMPL);
      ASSERT_EQ(Open(c.spec, "ahead.qzv"), S_OK);
      std::vector<Bytes> frames;
      for (int round = 0; round < 2; ++round) {  // twice: the second walk reuses the pooled frames
        for (LONGLONG i = 0; i < 5; ++i) {
          if (c.colour) {
            ASSERT_EQ(colors->SetColorFormat(c.colour, 0, QZV_COLOR_FORMAT_REQUEST), S_OK);
          }
          const BITMAPINFOHEADER* h = Frame(i * 40);
          ASSERT_NE(h, nullptr);
          const BYTE* p = reinterpret_cast<const BYTE*>(h);
          frames.emplace_back(p, p + h->biSize + h->biSizeImage);
        }
      }
      EXPECT_EQ(stream->Exit(), S_OK);
      walks.push_back(std::move(frames));
    }
    SetEnvironmentVariableA("QZV_DECODE_AHEAD", nullptr);
    for (std::size_t w = 1; w < walks.size(); ++w) {
      ASSERT_EQ(walks[w].size(), walks[0].size());
      for (std::size_t i = 0; i < walks[0].size(); ++i) {
        EXPECT_TRUE(walks[w][i] == walks[0][i]) << "setting " << w << ", frame " << i;
      }
    }
  }
}

}  // namespace

#endif  // QZV_CODEC_PATH
