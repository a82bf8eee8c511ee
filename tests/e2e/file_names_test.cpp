// Captures reached by the names Windows users have, opened and read through the built plug-in:
// a path longer than MAX_PATH, the extended-length form "\\?\" + full path (alone and with a long
// path), and a file name outside ASCII. The host hands the plug-in ANSI names; the test programs'
// ANSI code page is UTF-8 (their manifest on Windows, always on POSIX). The cases that make sense
// on POSIX run there too.
#include <gtest/gtest.h>
#ifdef QZV_CODEC_PATH
#include <turbojpeg.h>
#include "support/JpegEncode.h"
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

namespace fs = std::filesystem;
using qzvtest::Bytes;

constexpr int kWidth = 64, kHeight = 32, kFrames = 3;
constexpr std::uint32_t kSamplesPerFrame = 100;

Bytes SampleBytes(std::uint32_t first, std::uint32_t count) {
  Bytes b;
  for (std::uint32_t k = first; k < first + count; ++k) {
    for (int s = 0; s < 4; ++s) b.push_back(static_cast<std::uint8_t>((k * 4 + s) * 7 + 1));
  }
  return b;
}

// A grey picture as a JPEG when the codec is there (frames are decoded), else pattern bytes.
Bytes Picture() {
#ifdef QZV_CODEC_PATH
  std::vector<unsigned char> rgb(kWidth * kHeight * 3, 128);
  std::string error;
  Bytes out = qzvtest::EncodeJpegPicture(rgb.data(), kWidth, kHeight, TJPF_RGB, TJSAMP_420, 90, &error);
  EXPECT_FALSE(out.empty()) << error;
  return out;
#else
  return {};
#endif
}

// Three video frames of kWidth x kHeight, each followed by an audio frame of kSamplesPerFrame.
Bytes SmallCapture() {
  qzvtest::CaptureSpec spec;
  spec.header.lWidth = kWidth;
  spec.header.lHeight = kHeight;
  const Bytes picture = Picture();
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    qzvtest::FrameSpec video = qzvtest::FrameSpec::Video(64);
    video.picture = picture;
    spec.frames.push_back(video);
    qzvtest::FrameSpec audio = qzvtest::FrameSpec::Audio(i * kSamplesPerFrame, kSamplesPerFrame);
    audio.samples = SampleBytes(i * kSamplesPerFrame, kSamplesPerFrame);
    spec.frames.push_back(audio);
  }
  return qzvtest::BuildCapture(spec).bytes;
}

// The form of a path the system's file calls take at any length: on Windows "\\?\" before the
// full path (the test makes its folders and files with it), elsewhere the path itself.
fs::path ForCreation(const fs::path& p) {
  if (!QZ_PLATFORM_WINDOWS) return p;
  return fs::path(L"\\\\?\\" + fs::absolute(p).make_preferred().wstring());
}

std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A chain of folders below root that makes root/chain/file longer than 260 characters.
fs::path LongChain(const fs::path& root) {
  fs::path p = root;
  for (int i = 0; Utf8(p).size() < 300; ++i) p /= "folder-" + std::to_string(i) + "-of-a-capture-archive-kept-for-years";
  return p;
}

struct NameCase {
  const char* name;
  bool windowsOnly;
  bool longChain;             // the file lies below a folder chain over MAX_PATH
  bool extended;              // the host is given "\\?\" + the full path
  const char8_t* fileName;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

const NameCase kCases[] = {
    {"LongPath", false, true, false, u8"long-take.qzv"},
    {"ExtendedLengthPath", true, false, true, u8"extended-take.qzv"},
    {"ExtendedLengthLongPath", true, true, true, u8"extended-long-take.qzv"},
    {"NonAsciiFileName", false, false, false, u8"Aufnahme-\u00e4\u00f6\u00fc-\u65e5\u672c.qzv"},
};

class FileNames : public ::testing::TestWithParam<NameCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Load(QZV_MODULE_PATH)) << QZV_MODULE_PATH;
    ASSERT_TRUE(module.setHost && module.canUnloadNow);
    host.AddInterface(IID_IHostLogger, &logger);
    ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
    ASSERT_EQ(module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)), S_OK);
  }
  void TearDown() override {
    if (audio) audio->Release();
    if (stream) {
      EXPECT_EQ(stream->Release(), 0u);
    }
    if (module.canUnloadNow) {
      EXPECT_EQ(module.canUnloadNow(), S_OK) << "every reader reference is back";
    }
    if (module.setHost) module.setHost(nullptr, nullptr);
#ifdef QZV_CODEC_PATH
    {
      // The codec module stays loaded and keeps the host the plug-in handed it: take it back.
      const qzvtest::LoadedModule codec(QZV_CODEC_PATH);
      if (codec.setHost) codec.setHost(nullptr, nullptr);
    }
#endif
    EXPECT_EQ(host.RefCount(), 0);
    if (module.Loaded()) {
      EXPECT_TRUE(module.Free());
    }
    if (!chain.empty()) {
      std::error_code ec;
      fs::remove_all(ForCreation(chain), ec);
    }
  }

  // Writes the capture where the case puts it; returns the name the host gives the plug-in.
  std::string Place(const NameCase& c) {
    fs::path folder = fs::path(dir.Path()).make_preferred();
    if (c.longChain) {
      chain = folder / "chain";
      folder = LongChain(chain);
      std::error_code ec;
      fs::create_directories(ForCreation(folder), ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    const fs::path file = folder / fs::path(c.fileName);
    const Bytes bytes = SmallCapture();
    std::ofstream out(ForCreation(file), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << Utf8(file);
    out.close();
    if (c.longChain) {
      EXPECT_GT(Utf8(file).size(), 260u);
    }
    if (c.extended) return "\\\\?\\" + Utf8(fs::absolute(file));
    return Utf8(file);
  }

  qzvtest::FakeHostLogger logger;  // outlives the host
  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
  qzvtest::LoadedModule module;
  IQZVideoStream* stream = nullptr;
  IQZBasicAudioReader* audio = nullptr;
  fs::path chain;
};

TEST_P(FileNames, CaptureIsProbedAndReadThroughThePlugIn) {
  const NameCase& c = GetParam();
  if (c.windowsOnly && !QZ_PLATFORM_WINDOWS) GTEST_SKIP() << "a Windows form of path";
  const std::string name = Place(c);
  SCOPED_TRACE(name);

  LONG r1 = 0, r2 = 0;
  ASSERT_EQ(stream->CheckFile(name.c_str(), &r1, &r2), S_OK);
  VideoStreamInfo info{};
  info.ulSize = QZV_VIDEO_STREAM_INFO_SIZE;
  ASSERT_EQ(stream->GetVideoInfo(&info), S_OK);
  EXPECT_EQ(info.lWidth, kWidth);
  EXPECT_EQ(info.lHeight, kHeight);
  LONGLONG duration = 0;
  EXPECT_EQ(stream->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &duration), S_OK);
  EXPECT_EQ(duration, kFrames * 40);

  ASSERT_EQ(stream->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio)), S_OK);
  ASSERT_EQ(audio->OpenAudio(name.c_str()), S_OK);
  AudioStreamInfo audioInfo{};
  ASSERT_EQ(audio->GetAudioInfo(&audioInfo), S_OK);
  EXPECT_EQ(audioInfo.llTotalSamples, kFrames * kSamplesPerFrame);
  Bytes samples(4 * 150);
  ASSERT_EQ(audio->GetAudioBuffer(50, samples.data(), static_cast<LONG>(samples.size())), S_OK);
  EXPECT_EQ(samples, SampleBytes(50, 150)) << "across the first audio frame boundary";
  EXPECT_EQ(audio->CloseAudio(), S_OK);

#ifdef QZV_CODEC_PATH
  ASSERT_EQ(stream->Init(name.c_str(), nullptr, 0), S_OK);
  for (LONGLONG ms : {0, 80}) {
    const BITMAPINFOHEADER* frame = nullptr;
    ASSERT_EQ(stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &frame, nullptr, 0), S_OK) << ms << " ms";
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->biWidth, kWidth);
    EXPECT_EQ(frame->biHeight, kHeight);
  }
  EXPECT_EQ(stream->Exit(), S_OK);
#endif
}

INSTANTIATE_TEST_SUITE_P(Paths, FileNames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

}  // namespace
