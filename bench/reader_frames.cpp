// Video frame requests through the loaded plug-in module and the real codec module beside it,
// on a capture of 720 x 576 4:2:0 JPEG pictures.
//
//   BM_FrameCached     the same time asked again: served from the one-frame cache.
//   BM_FrameUncached   every request a new frame: read, decode, deliver (RGB).
//   BM_FrameYuy2       every request a new frame as YUY2: decoded as YV12, then converted.
// The cached/uncached ratio shows what the cache saves a host that asks for one frame twice.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/JpegEncode.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

constexpr int kWidth = 720, kHeight = 576;
constexpr std::size_t kFrames = 25;

qzvtest::Bytes Jpeg(int seed) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      p[0] = static_cast<unsigned char>(x + seed * 9);
      p[1] = static_cast<unsigned char>(y + seed * 5);
      p[2] = static_cast<unsigned char>((x ^ y) + seed);
    }
  }
  return qzvtest::EncodeJpegPicture(rgb.data(), kWidth, kHeight, TJPF_RGB, TJSAMP_420, 90);
}

// One loaded module, host and capture for the whole run.
struct Session {
  qzvtest::FakeHost host;
  qzvtest::TempDir dir;
  std::string path;
  qzvtest::LoadedModule module;
  bool ok = false;

  Session() {
    qzvtest::CaptureSpec spec;
    spec.header.lWidth = kWidth;
    spec.header.lHeight = kHeight;
    for (std::size_t i = 0; i < kFrames; ++i) {
      qzvtest::FrameSpec f = qzvtest::FrameSpec::Video(0);
      f.picture = Jpeg(static_cast<int>(i));
      spec.frames.push_back(f);
    }
    path = dir.Write("bench_frames.qzv", qzvtest::BuildCapture(spec).bytes);
    if (!module.Load(QZV_MODULE_PATH)) return;
    host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
    host.SetFeature(QZV_FEATURE_YV12_TO_YUY2, S_OK);
    ok = module.setHost && module.getClassObject && module.setHost(&host, nullptr) == S_OK;
  }
  // A reader opened on the capture, or null.
  IQZVideoStream* Open() const {
    IQZVideoStream* stream = nullptr;
    if (!ok || module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)) != S_OK) return nullptr;
    if (stream && stream->Init(path.c_str(), nullptr, 0) != S_OK) {
      stream->Release();
      stream = nullptr;
    }
    return stream;
  }
};

const Session& TheSession() {
  static Session* s = new Session;  // kept: the module stays loaded for the run
  return *s;
}

void Run(benchmark::State& state, bool sameFrame, const GUID* format) {
  IQZVideoStream* stream = TheSession().Open();
  if (!stream) {
    state.SkipWithError("the reader did not open the capture (modules built?)");
    return;
  }
  IQZColorFormatSupport* colors = nullptr;
  stream->QueryInterface(IID_IQZColorFormatSupport, reinterpret_cast<void**>(&colors));
  LONGLONG i = 0;
  for (auto _ : state) {
    LONGLONG ms = sameFrame ? 0 : (i++ % static_cast<LONGLONG>(kFrames)) * 40;
    if (format) colors->SetColorFormat(format, 0, QZV_COLOR_FORMAT_REQUEST);
    const BITMAPINFOHEADER* header = nullptr;
    if (stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0) != S_OK) {
      state.SkipWithError("GetVideoFrame failed");
      break;
    }
    benchmark::DoNotOptimize(header);
  }
  state.SetItemsProcessed(state.iterations());
  colors->Release();
  stream->Exit();
  stream->Release();
}

void BM_FrameCached(benchmark::State& state) { Run(state, true, nullptr); }
void BM_FrameUncached(benchmark::State& state) { Run(state, false, nullptr); }
void BM_FrameYuy2(benchmark::State& state) { Run(state, false, &QZV_COLOR_YUY2); }

BENCHMARK(BM_FrameCached);
BENCHMARK(BM_FrameUncached);
BENCHMARK(BM_FrameYuy2);

}  // namespace
