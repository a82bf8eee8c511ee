// Decoding ahead, through the loaded plug-in module and the real codec module beside it: a host
// walks through a capture of 1920 x 1080 4:2:0 noisy JPEG pictures (ten seconds) as YV12, with
// QZV_DECODE_AHEAD=N workers (0: the one-thread path). One iteration is one walk of 250 requests
// from a reader opened afresh; the time is the wall clock (the workers run beside the host's
// thread). The walks: forward, reverse, +2 and -2 (fast forward and reverse: the even frames, then
// the odd ones), and random jumps (a fixed-seed order of every frame). qzv export of the same
// capture to Y4M (standard output thrown away) runs as a child process.
//
// The yardstick: TurboJPEG decoding the same pictures to planes on one thread; the limit on C
// cores is C times its frame rate. Beside it, TurboJPEG on C threads at once, which shows what the
// cores really gave during the run on a shared machine. Run it pinned to C cores (scripts/bench.sh:
// taskset, 1, 2, 4 and 8 cores): it reads C from its affinity mask and prints every walk's frame
// rate / the limit (and / TurboJPEG on C threads), the other walks against forward, jumps against
// the one-thread path, and export against the limit and against the export without decoding ahead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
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
  std::vector<qzvtest::Bytes> pictures;
  qzvtest::LoadedModule module;
  bool ok = false;

  Session() {
    qzvtest::CaptureSpec spec;
    spec.header.lWidth = kWidth;
    spec.header.lHeight = kHeight;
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

enum class WalkKind { Forward, Reverse, Plus2, Minus2, Jumps };

std::vector<std::size_t> Requests(WalkKind kind) {
  std::vector<std::size_t> order;
  switch (kind) {
    case WalkKind::Forward:
      for (std::size_t i = 0; i < kFrames; ++i) order.push_back(i);
      break;
    case WalkKind::Reverse:
      for (std::size_t i = kFrames; i-- > 0;) order.push_back(i);
      break;
    case WalkKind::Plus2:
      for (std::size_t i = 0; i < kFrames; i += 2) order.push_back(i);
      for (std::size_t i = 1; i < kFrames; i += 2) order.push_back(i);
      break;
    case WalkKind::Minus2:
      order = Requests(WalkKind::Plus2);
      std::reverse(order.begin(), order.end());
      break;
    case WalkKind::Jumps: {
      order = Requests(WalkKind::Forward);
      std::mt19937 random(20270104);
      std::shuffle(order.begin(), order.end(), random);
      break;
    }
  }
  return order;
}

// One walk per iteration with QZV_DECODE_AHEAD=workers.
void Walk(benchmark::State& state, WalkKind kind, int workers) {
  Session& session = TheSession();
  const std::vector<std::size_t> order = Requests(kind);
  SetEnvironmentVariableA("QZV_DECODE_AHEAD", std::to_string(workers).c_str());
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
    for (std::size_t i = 0; i < order.size() && !failed; ++i) {
      LONGLONG ms = static_cast<LONGLONG>(order[i]) * 40;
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
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(order.size()));
}

// The yardstick: every picture of the capture decoded to planes by TurboJPEG on this thread.
void BM_TurboJpeg(benchmark::State& state) {
  Session& session = TheSession();
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> plane[3];
  unsigned char* planes[3];
  int strides[3];
  for (int c = 0; c < 3; ++c) {
    strides[c] = tjPlaneWidth(c, kWidth, TJSAMP_420);
    plane[c].resize(static_cast<std::size_t>(strides[c]) * tjPlaneHeight(c, kHeight, TJSAMP_420));
    planes[c] = plane[c].data();
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      const qzvtest::Bytes& jpeg = session.pictures[i % kPictures];
      if (tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, kWidth, strides, kHeight, 0) != 0) {
        state.SkipWithError("decode failed");
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

// The yardstick on every core at once: the same pictures decoded to planes by TurboJPEG on one
// thread per core, each its share of the 250 (the limit the cores give at that moment, whatever
// else runs on them).
void BM_TurboJpegThreads(benchmark::State& state, int threads) {
  Session& session = TheSession();
  for (auto _ : state) {
    std::vector<std::thread> pool;
    std::atomic<bool> failed{false};
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&session, &failed, t, threads] {
        tjhandle tj = tjInitDecompress();
        std::vector<unsigned char> plane[3];
        unsigned char* planes[3];
        int strides[3];
        for (int c = 0; c < 3; ++c) {
          strides[c] = tjPlaneWidth(c, kWidth, TJSAMP_420);
          plane[c].resize(static_cast<std::size_t>(strides[c]) * tjPlaneHeight(c, kHeight, TJSAMP_420));
          planes[c] = plane[c].data();
        }
        for (std::size_t i = static_cast<std::size_t>(t); i < kFrames; i += static_cast<std::size_t>(threads)) {
          const qzvtest::Bytes& jpeg = session.pictures[i % kPictures];
          if (tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, kWidth, strides, kHeight, 0) != 0) failed = true;
        }
        tjDestroy(tj);
      });
    }
    for (std::thread& t : pool) t.join();
    if (failed) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

// qzv export of the capture to Y4M on standard output (thrown away), as a child process on the
// same cores; ahead: QZV_DECODE_AHEAD unset (the tool's own choice), else 0.
void Export(benchmark::State& state, bool ahead) {
  Session& session = TheSession();
  const std::string command = std::string(ahead ? "" : "QZV_DECODE_AHEAD=0 ") + "\"" QZV_TOOL_PATH "\" export \"" +
                              session.path + "\" --video - > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("qzv export failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

// Keeps each run's wall-clock time per iteration (the median when the run has repetitions).
class WallClockReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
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

// Every run is timed by the wall clock: the workers and the export's process run beside this thread.
void Timed(benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); }

std::string WalkName(const char* walk, int workers) { return std::string(walk) + "/workers:" + std::to_string(workers); }

}  // namespace

int main(int argc, char** argv) {
  const int cores = static_cast<int>(QzUsableProcessorCount());
  // Forward with as many workers as cores, one worker, and one per core but the host's own; the
  // other walks with as many workers as cores; the one-thread path for each.
  std::vector<int> forward = {0, 1, cores, std::max(cores - 1, 0)};
  std::sort(forward.begin(), forward.end());
  forward.erase(std::unique(forward.begin(), forward.end()), forward.end());
  for (int w : forward) {
    Timed(benchmark::RegisterBenchmark(WalkName("forward", w).c_str(), [w](benchmark::State& s) { Walk(s, WalkKind::Forward, w); }));
  }
  const struct {
    const char* name;
    WalkKind kind;
  } others[] = {{"reverse", WalkKind::Reverse}, {"plus2", WalkKind::Plus2}, {"minus2", WalkKind::Minus2},
                {"jumps", WalkKind::Jumps}};
  for (const auto& o : others) {
    const WalkKind kind = o.kind;
    Timed(benchmark::RegisterBenchmark(WalkName(o.name, cores).c_str(), [kind, cores](benchmark::State& s) { Walk(s, kind, cores); }));
  }
  Timed(benchmark::RegisterBenchmark("jumps/workers:0", [](benchmark::State& s) { Walk(s, WalkKind::Jumps, 0); }));
  Timed(benchmark::RegisterBenchmark("turbojpeg", BM_TurboJpeg));
  Timed(benchmark::RegisterBenchmark("turbojpeg_threads", [cores](benchmark::State& s) { BM_TurboJpegThreads(s, cores); }));
  Timed(benchmark::RegisterBenchmark("export/ahead", [](benchmark::State& s) { Export(s, true); }));
  Timed(benchmark::RegisterBenchmark("export/alone", [](benchmark::State& s) { Export(s, false); }));

  benchmark::Initialize(&argc, argv);
  WallClockReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto time = [&](const std::string& name) {
    const auto it = reporter.times.find(name);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  const double turbo = time("turbojpeg");             // 250 pictures on one thread
  const double parallel = time("turbojpeg_threads");  // 250 pictures on one thread per core
  // Each figure twice: against TurboJPEG x cores, and against TurboJPEG on every core at once in
  // the same run (what the cores gave while other work ran on them).
  const auto row = [&](const std::string& what, const std::string& name, const char* goal) {
    const double t = time(name);
    if (t <= 0 || turbo <= 0) return;
    std::printf("  %-40s %5.2f   %5.2f%s\n", what.c_str(), turbo / (t * cores), parallel > 0 ? parallel / t : 0.0, goal);
  };
  std::printf("\nDecoding ahead on %d core%s, 1080 lines 4:2:0 as YV12: frame rate / TurboJPEG x %d, and / TurboJPEG on %d thread%s at once\n",
              cores, cores == 1 ? "" : "s", cores, cores, cores == 1 ? "" : "s");
  if (turbo > 0 && parallel > 0) {
    std::printf("  %-40s %5.2f\n", "TurboJPEG on every core / x cores", turbo / (parallel * cores));
  }
  for (int w : forward) {
    row("forward, " + std::to_string(w) + " worker" + (w == 1 ? "" : "s"), WalkName("forward", w),
        w == cores - 1 && cores > 1 ? "  (goal >= 0.95)" : "");
  }
  for (const auto& o : others) row(std::string(o.name) + ", " + std::to_string(cores) + " workers", WalkName(o.name, cores), "");
  row("qzv export to Y4M", "export/ahead", cores == 4 ? "  (goal >= 0.9)" : "");
  std::printf("Against each other (frame rate / frame rate)\n");
  const auto print = [](const std::string& what, double ratio, const char* goal) {
    if (ratio > 0) std::printf("  %-40s %5.2f%s\n", what.c_str(), ratio, goal);
  };
  const auto ratio = [&](const std::string& a, const std::string& b) {
    const double ta = time(a), tb = time(b);
    return ta > 0 && tb > 0 ? tb / ta : 0.0;
  };
  for (const char* walk : {"reverse", "plus2", "minus2"}) {
    print(std::string(walk) + " / forward", ratio(WalkName(walk, cores), WalkName("forward", cores)),
          cores > 1 ? "  (goal >= 0.9)" : "");
  }
  print("jumps / jumps on the one-thread path", ratio(WalkName("jumps", cores), "jumps/workers:0"), "  (goal >= 0.98)");
  print("forward, 1 worker / the one-thread path", ratio(WalkName("forward", 1), "forward/workers:0"),
        cores == 2 ? "  (goal: about 2)" : "");
  print("export / export without decoding ahead", ratio("export/ahead", "export/alone"),
        cores == 1 ? "  (goal: not below 1)" : "");
  return 0;
}
