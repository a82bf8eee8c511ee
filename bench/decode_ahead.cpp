// Decoding ahead, through the loaded plug-in module and the real codec module beside it: a host
// walks forward through a capture of 1920 x 1080 4:2:0 noisy JPEG pictures (ten seconds), frame
// by frame, as YV12, with QZV_DECODE_AHEAD=N for N = 0 (off: the one-thread path), 1, 2 and 4 worker threads.
// One iteration is one walk over every frame of the capture from a reader opened afresh; the
// time is the wall clock (the workers run beside the host's thread). The same walk in steps of 7
// frames (each request a jump) shows that random access gains nothing and loses nothing.
//
// Printed at the end: the frame rate with N workers / the one-thread frame rate, for both walks.
// Run it pinned to as many cores as workers (scripts/bench.sh: 2 and 4 cores).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/JpegEncode.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::size_t kPictures = 25;  // distinct pictures, repeated in their order
constexpr std::size_t kFrames = 250;   // ten seconds at 25 frames per second

// A gradient under noise (about 400 KB at quality 90), different for every seed.
qzvtest::Bytes NoisyJpeg(std::uint32_t seed) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::uint32_t state = seed * 2654435761u + 1u;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 26) - 32;
      p[0] = static_cast<unsigned char>(std::clamp((x >> 3) + noise + static_cast<int>(seed), 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp((y >> 2) + noise, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(((x + y) >> 4) - noise, 0, 255));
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
    std::vector<qzvtest::Bytes> pictures;
    for (std::size_t i = 0; i < kPictures; ++i) pictures.push_back(NoisyJpeg(static_cast<std::uint32_t>(i)));
    for (std::size_t i = 0; i < kFrames; ++i) {
      qzvtest::FrameSpec f = qzvtest::FrameSpec::Video(0);
      f.picture = pictures[i % kPictures];
      spec.frames.push_back(f);
    }
    path = dir.Write("bench_ahead.qzv", qzvtest::BuildCapture(spec).bytes);
    if (!module.Load(QZV_MODULE_PATH)) return;
    host.SetFeature(QZV_FEATURE_NON_RGB, S_OK);
    ok = module.setHost && module.getClassObject && module.setHost(&host, nullptr) == S_OK;
  }
};

Session& TheSession() {
  static Session* s = new Session;  // kept: the module stays loaded for the run
  return *s;
}

// Every frame once, in steps of step frames (modulo the count; 7 and 250 share no factor).
void Walk(benchmark::State& state, std::size_t step) {
  Session& session = TheSession();
  const std::string workers = std::to_string(state.range(0));
  SetEnvironmentVariableA("QZV_DECODE_AHEAD", workers.c_str());
  for (auto _ : state) {
    IQZVideoStream* stream = nullptr;
    if (!session.ok || session.module.CreateReader(IID_IQZVideoStream, reinterpret_cast<void**>(&stream)) != S_OK ||
        stream->Init(session.path.c_str(), nullptr, 0) != S_OK) {
      if (stream) stream->Release();
      state.SkipWithError("the reader did not open the capture (modules built?)");
      break;
    }
    IQZColorFormatSupport* colors = nullptr;
    stream->QueryInterface(IID_IQZColorFormatSupport, reinterpret_cast<void**>(&colors));
    bool failed = false;
    for (std::size_t i = 0; i < kFrames && !failed; ++i) {
      LONGLONG ms = static_cast<LONGLONG>(i * step % kFrames) * 40;
      colors->SetColorFormat(&QZV_COLOR_YV12, 0, QZV_COLOR_FORMAT_REQUEST);
      const BITMAPINFOHEADER* header = nullptr;
      failed = stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0) != S_OK ||
               header->biCompression != QZV_COLOR_YV12.Data1;
      benchmark::DoNotOptimize(header);
    }
    colors->Release();
    stream->Exit();
    stream->Release();  // the workers end here: their ending is part of the walk's time
    if (failed) {
      state.SkipWithError("GetVideoFrame failed");
      break;
    }
  }
  SetEnvironmentVariableA("QZV_DECODE_AHEAD", nullptr);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

void BM_WalkForward(benchmark::State& state) { Walk(state, 1); }
void BM_Jumps(benchmark::State& state) { Walk(state, 7); }

BENCHMARK(BM_WalkForward)->ArgName("workers")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jumps)->ArgName("workers")->Arg(0)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each run's wall-clock time per walk (the median when the run has repetitions).
class WallClockReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Iteration && !medians.count(name)) times[name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[name] = true;
        times[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  WallClockReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto time = [&](const char* walk, int workers) {
    const auto it = reporter.times.find(std::string(walk) + "/workers:" + std::to_string(workers) + "/real_time");
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  std::printf("\nDecoding ahead, 1080 lines 4:2:0 as YV12: frame rate / one-thread frame rate\n");
  for (int workers : {1, 2, 4}) {
    const double alone = time("BM_WalkForward", 0), ahead = time("BM_WalkForward", workers);
    if (alone <= 0 || ahead <= 0) continue;
    const char* goal = workers == 2 ? "  (goal >= 1.8 on 2 cores)" : workers == 4 ? "  (goal >= 3.2 on 4 cores)" : "";
    std::printf("  %d %s walking forward: %.2f%s\n", workers, workers == 1 ? "worker, " : "workers,", alone / ahead, goal);
  }
  for (int workers : {2, 4}) {
    const double alone = time("BM_Jumps", 0), ahead = time("BM_Jumps", workers);
    if (alone <= 0 || ahead <= 0) continue;
    std::printf("  %d workers, jumping 7 frames: %.2f  (goal: not below 1, allowing for noise)\n", workers, alone / ahead);
  }
  return 0;
}
