// The latency of one picture, as a random jump waits for it: the codec module decoding a 1080- or
// 576-line picture with a restart interval at every MCU row (as capture hardware writes them)
// into its own planes ("YV12" or "YV16") and "YUY2", a new frame each time, on 1, 2 and 4 threads (IJpegBandDecoder). At
// the end each time on N threads is printed as a share of the time on one (wall clock, the
// medians when the run has repetitions). Run it pinned to at least four cores.
#include <benchmark/benchmark.h>

#include <cstdio>

#if defined(QZV_CODEC_PATH)

#include <map>
#include <random>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/JpegRestartEncode.h"
#include "support/LoadedModule.h"
#include "video/VideoAllocator.h"

namespace {

struct Material {
  const char* name;
  int width, height, hSamp, vSamp;
};
const Material kMaterials[] = {
    {"1080p_420_noisy", 1920, 1080, 2, 2},
    {"1080p_422_noisy", 1920, 1080, 2, 1},
    {"576p_420_noisy", 720, 576, 2, 2},
};
constexpr int kMaterialCount = sizeof kMaterials / sizeof kMaterials[0];

// Colour ramps with fixed-seed noise, quality 90, an interval a row.
const std::vector<unsigned char>& Jpeg(int material) {
  static std::map<int, std::vector<unsigned char>> made;
  auto found = made.find(material);
  if (found != made.end()) return found->second;
  const Material& m = kMaterials[material];
  std::vector<unsigned char> rgb(static_cast<size_t>(m.width) * m.height * 3);
  std::mt19937 rng(11);
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      unsigned char* p = &rgb[3 * (static_cast<size_t>(y) * m.width + x)];
      const int n = static_cast<int>(rng() % 24);
      p[0] = static_cast<unsigned char>((x * 255 / m.width + n) & 0xFF);
      p[1] = static_cast<unsigned char>((y * 255 / m.height + n) & 0xFF);
      p[2] = static_cast<unsigned char>(((x + y) * 255 / (m.width + m.height) + n) & 0xFF);
    }
  }
  qzvtest::RestartJpegOptions o;
  o.hSamp = m.hSamp;
  o.vSamp = m.vSamp;
  o.restartRows = 1;
  return made.emplace(material, qzvtest::EncodeJpegWithRestarts(rgb.data(), m.width, m.height, o)).first->second;
}

constexpr LONG kOwn = -1;
constexpr LONG kYUY2 = static_cast<LONG>(0x32595559u);

// range(0): the material, range(1): the threads.
void Decode(benchmark::State& state, LONG wanted) {
  const int material = static_cast<int>(state.range(0));
  const auto threads = static_cast<LONG>(state.range(1));
  state.SetLabel(kMaterials[material].name);
  const qzvtest::LoadedModule module(QZV_CODEC_PATH);
  IJpegDecoder* decoder = nullptr;
  IJpegBandDecoder* bands = nullptr;
  if (module.CreateInstance(CLSID_QZJpegCodec, IID_IJpegDecoder, reinterpret_cast<void**>(&decoder)) != S_OK ||
      decoder->QueryInterface(IID_IJpegBandDecoder, reinterpret_cast<void**>(&bands)) != S_OK) {
    state.SkipWithError("codec module not loadable");
    if (decoder) decoder->Release();
    return;
  }
  bands->SetBandThreads(threads);
  CQZVideoAllocator* allocator = CreateVideoAllocator(TEXT("band bench allocator"));
  decoder->SetAllocator(allocator, 0);
  const std::vector<unsigned char>& jpeg = Jpeg(material);
  for (auto _ : state) {
    // A jump: the frame the host holds is not reused.
    IQZVideoFrame* slot = nullptr;
    LONG code = wanted;
    if (decoder->Decode(&slot, jpeg.data(), static_cast<ULONG>(jpeg.size()), &code, 0, 0, 1, 0) != S_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(slot);
    slot->Release();
  }
  if (threads > 1 && bands->GetLastBands() < 2) state.SkipWithError("not decoded in bands");
  bands->Release();
  decoder->Release();
  allocator->Release();
}

void BM_BandOwn(benchmark::State& state) { Decode(state, kOwn); }
void BM_BandYUY2(benchmark::State& state) { Decode(state, kYUY2); }

void Args(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < kMaterialCount; ++m) {
    for (int t : {1, 2, 4}) b->Args({m, t});
  }
}
BENCHMARK(BM_BandOwn)->Apply(Args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandYUY2)->Apply(Args)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* bench : {"BM_BandOwn", "BM_BandYUY2"}) {
    for (int m = 0; m < kMaterialCount; ++m) {
      const std::string base = std::string(bench) + "/" + std::to_string(m) + "/";
      const std::string one = base + "1/real_time";
      for (int t : {2, 4}) {
        const std::string run = base + std::to_string(t) + "/real_time";
        if (!reporter.realTimes.count(one) || !reporter.realTimes.count(run) || reporter.realTimes[one] <= 0) continue;
        std::printf("%-16s %-6s %d threads / 1 = %5.3f  (%.2f ms / %.2f ms, goal %s)\n", kMaterials[m].name,
                    bench + 7, t, reporter.realTimes[run] / reporter.realTimes[one], reporter.realTimes[run],
                    reporter.realTimes[one], t == 2 ? "<= 0.6" : "<= 0.35");
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}

#else

int main() {
  std::printf("the codec module or libjpeg is not built here: nothing to measure\n");
  return 0;
}

#endif  // QZV_CODEC_PATH
