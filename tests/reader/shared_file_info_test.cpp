// Two readers of one growing capture on two threads, sharing the capture's file info (its handle,
// table and lock) as a host with capture sharing and the file lock hands it out, while the
// capture goes on writing through that handle under the lock. Each reader opens, reads frames,
// the length and audio, and lets go, twice. Run under ThreadSanitizer (scripts/test-tsan.sh)
// this shows that the shared state is only touched under the file lock or atomically; in any
// build it shows that both readers see the whole file.
#include <atomic>
#include <cstring>
#include <thread>

#include "audio_test_support.h"
#include "video_test_support.h"

using videotest::FakeDecoder;

namespace {

// Each reader thread hands its own decoder to the reader it opens.
thread_local FakeDecoder* t_decoder = nullptr;

HRESULT ThreadDecoderFactory(REFCLSID, REFIID, void** out, LONG) noexcept {
  *out = t_decoder;
  if (!t_decoder) return E_FAIL;
  t_decoder->AddRef();
  return S_OK;
}

constexpr std::size_t kFrames = 6;
constexpr std::uint32_t kSamplesPerFrame = 100;
// One reader opens and lets go often (each time dropping its reference on the shared file info),
// the other stays open and reads until the first is done.
constexpr int kShortRounds = 12;
constexpr int kLongRounds = 1;

class SharedFileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qzvtest::LogCapture::Bind();
    saved = ReplaceDecoderFactory(&ThreadDecoderFactory);
    for (LONG f : {QZV_FEATURE_NON_RGB, QZV_FEATURE_CAPTURE_SHARING, QZV_FEATURE_FILE_LOCK}) host.SetFeature(f, S_OK);
    ASSERT_EQ(QZSetHost(&host, nullptr), S_OK);
  }
  void TearDown() override {
    QZSetHost(nullptr, nullptr);
    ReplaceDecoderFactory(saved);
    EXPECT_EQ(DllGetModuleLockCount(), 0);
  }
  PFN_CreateJpegCodec saved = nullptr;
  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
};

// One reader's work on its own thread: rounds of open, read, let go. A round reads every frame
// once, and goes on while *more is true. Failures are counted for the main thread.
void ReadAll(const std::string& path, int rounds, const std::atomic<bool>* more, std::atomic<int>& ready,
             std::atomic<int>& failures) {
  FakeDecoder decoder;
  t_decoder = &decoder;
  auto fail = [&](bool bad) {
    if (bad) failures.fetch_add(1);
  };
  IUnknown* unknown = CreateReader();
  auto* video = static_cast<IQZVideoStream*>(unknown);
  IQZBasicAudioReader* audio = nullptr;
  fail(unknown->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio)) != S_OK);
  ready.fetch_add(1);
  while (ready.load() < 2) std::this_thread::yield();  // both readers start together
  for (int round = 0; round < rounds && audio; ++round) {
    fail(video->Init(path.c_str(), nullptr, 0) != S_OK);
    fail(audio->OpenAudio(path.c_str()) != S_OK);
    for (std::size_t n = 0; n < kFrames || (more && more->load()); ++n) {
      const std::size_t i = n % kFrames;
      LONGLONG ms = static_cast<LONGLONG>(i) * 40;
      const BITMAPINFOHEADER* header = nullptr;
      fail(video->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0) != S_OK || !header);
      LONGLONG length = 0;
      fail(video->GetTime(QZV_TIME_DURATION, QZV_TIME_FORMAT_MS, &length) != S_OK ||
           length != static_cast<LONGLONG>(kFrames) * 40);
      qzvtest::Bytes samples(kSamplesPerFrame * 4);
      fail(audio->GetAudioBuffer(static_cast<LONGLONG>(i * kSamplesPerFrame), samples.data(),
                                 static_cast<LONG>(samples.size())) != S_OK ||
           samples != audiotest::SampleBytes(i * kSamplesPerFrame, kSamplesPerFrame));
    }
    fail(audio->CloseAudio() != S_OK);
    fail(video->Exit() != S_OK);
  }
  if (audio) audio->Release();
  unknown->Release();
  decoder.allocator.Reset();
  t_decoder = nullptr;
}

TEST_F(SharedFileInfoTest, TwoReadersOnTwoThreadsShareOneCapturesFileInfo) {
  auto spec = audiotest::AudioCapture(kFrames, kSamplesPerFrame);
  for (auto& f : spec.frames) {
    if (f.kind == qzvtest::FrameSpec::Kind::Video) f.picture = videotest::FakePicture(16, 8, 10, 40);
  }
  spec.header.lWidth = 16;
  spec.header.lHeight = 8;
  const std::string path = dir.Write("capture.qzv", qzvtest::BuildCapture(spec).bytes);

  // The capture's file info, with its table; the host hands it to every reader of the file, each
  // time with a reference the reader takes over.
  CQZVFileInfo* capture = nullptr;
  const auto wide = qzvtest::WidePath(path);
  ASSERT_EQ(CQZVFileInfo::Create(&capture, wide.c_str(), FI_READ | FI_WRITE, INVALID_HANDLE_VALUE), S_OK);
  capture->fi_ulFlags |= FI_CAPTURE_FILE;
  capture->fi_pFrameTable = CQZVFrameTable::Read(capture->fi_hFile, 6, kFrames, kFrames);
  ASSERT_NE(capture->fi_pFrameTable, nullptr);
  capture->fi_lRefCount = 1 + kShortRounds + kLongRounds;
  host.SetCaptureFileInfo(capture, S_OK);

  std::atomic<int> ready{0}, failures{0};
  std::atomic<bool> done{false};
  // The capture appends behind everything the readers use, under the file info's lock.
  std::thread writer([&] {
    const BYTE tail[16] = {};
    while (!done.load()) {
      capture->Lock();
      DWORD put = 0;
      if (SetFilePointer(capture->fi_hFile, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER ||
          !WriteFile(capture->fi_hFile, tail, sizeof tail, &put, nullptr) || put != sizeof tail) {
        failures.fetch_add(1);
      }
      capture->Unlock();
      std::this_thread::yield();
    }
  });
  std::atomic<bool> shortRunning{true};
  std::thread opener([&] {
    ReadAll(path, kShortRounds, nullptr, ready, failures);
    shortRunning = false;
  });
  std::thread stayer([&] { ReadAll(path, kLongRounds, &shortRunning, ready, failures); });
  opener.join();
  stayer.join();
  done = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(capture->fi_lRefCount, 1) << "every reader gave its reference back";
  host.SetCaptureFileInfo(nullptr, E_NOTIMPL);
  EXPECT_EQ(CQZVFileInfo::Release(capture), 0);
}

}  // namespace
