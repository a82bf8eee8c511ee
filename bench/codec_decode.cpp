// Decoding through the codec module (into "YV12", "YUY2" and RGB24 frames from a real allocator,
// the frame in the slot reused as the reader reuses it) beside a bare TurboJPEG decode of the same
// data into preallocated planes, on real pictures of 1080 and 576 lines, 4:2:0 and 4:2:2, with
// detail (noisy) and without (smooth). The ratio bare / module is the share of the decoder's own
// speed the module delivers: frame handling, checks, plane placement and the "YUY2" pack. At the
// end the ratios are printed (of the medians when the run has repetitions).
#include <benchmark/benchmark.h>

#ifdef QZV_CODEC_PATH

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/JpegEncode.h"
#include "support/LoadedModule.h"
#include "video/VideoAllocator.h"
#include "RatioReporter.h"

namespace {

struct Material {
  const char* name;
  int width, height, subsamp;
  bool noisy;
};

const Material kMaterials[] = {
    {"1080p_420_noisy", 1920, 1080, TJSAMP_420, true}, {"1080p_422_noisy", 1920, 1080, TJSAMP_422, true},
    {"1080p_420_smooth", 1920, 1080, TJSAMP_420, false}, {"1080p_422_smooth", 1920, 1080, TJSAMP_422, false},
    {"576p_420_noisy", 720, 576, TJSAMP_420, true},     {"576p_422_noisy", 720, 576, TJSAMP_422, true},
};
constexpr int kMaterialCount = sizeof kMaterials / sizeof kMaterials[0];

// Smooth colour ramps, with fixed-seed noise for the noisy pictures; quality 90.
std::vector<unsigned char> MakeJpeg(const Material& m) {
  std::vector<unsigned char> bgr(static_cast<size_t>(m.width) * m.height * 3);
  std::mt19937 rng(11);
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      unsigned char* p = &bgr[3 * (static_cast<size_t>(y) * m.width + x)];
      const int n = m.noisy ? static_cast<int>(rng() % 24) : 0;
      p[0] = static_cast<unsigned char>((x * 255 / m.width + n) & 0xFF);
      p[1] = static_cast<unsigned char>((y * 255 / m.height + n) & 0xFF);
      p[2] = static_cast<unsigned char>(((x + y) * 255 / (m.width + m.height) + n) & 0xFF);
    }
  }
  return qzvtest::EncodeJpegPicture(bgr.data(), m.width, m.height, TJPF_BGR, m.subsamp, 90);
}

const std::vector<unsigned char>& Jpeg(int material) {
  static std::map<int, std::vector<unsigned char>> made;
  auto found = made.find(material);
  if (found == made.end()) found = made.emplace(material, MakeJpeg(kMaterials[material])).first;
  return found->second;
}

constexpr LONG kYV12 = static_cast<LONG>(0x32315659u);
constexpr LONG kYUY2 = static_cast<LONG>(0x32595559u);

void ModuleDecode(benchmark::State& state, LONG wanted) {
  const int material = static_cast<int>(state.range(0));
  state.SetLabel(kMaterials[material].name);
  const qzvtest::LoadedModule module(QZV_CODEC_PATH);
  IJpegDecoder* decoder = nullptr;
  if (module.CreateInstance(CLSID_QZJpegCodec, IID_IJpegDecoder, reinterpret_cast<void**>(&decoder)) != S_OK) {
    state.SkipWithError("codec module not loadable");
    return;
  }
  CQZVideoAllocator* allocator = CreateVideoAllocator(TEXT("codec bench allocator"));
  decoder->SetAllocator(allocator, 0);
  const std::vector<unsigned char>& jpeg = Jpeg(material);
  IQZVideoFrame* slot = nullptr;
  for (auto _ : state) {
    LONG code = wanted;
    if (decoder->Decode(&slot, jpeg.data(), static_cast<ULONG>(jpeg.size()), &code, 0, 0, 1, 0) != S_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(slot);
  }
  if (slot) slot->Release();
  decoder->Release();
  allocator->Release();
  state.SetItemsProcessed(state.iterations());
}

void BM_ModuleYV12(benchmark::State& state) { ModuleDecode(state, kYV12); }
void BM_ModuleYUY2(benchmark::State& state) { ModuleDecode(state, kYUY2); }
void BM_ModuleRGB24(benchmark::State& state) { ModuleDecode(state, 0); }

// The limit: TurboJPEG decoding the same data into its own planes, preallocated.
void BM_BareDecompressToYUVPlanes(benchmark::State& state) {
  const int material = static_cast<int>(state.range(0));
  const Material& m = kMaterials[material];
  state.SetLabel(m.name);
  const std::vector<unsigned char>& jpeg = Jpeg(material);
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> plane[3];
  unsigned char* planes[3];
  int strides[3];
  for (int c = 0; c < 3; ++c) {
    strides[c] = tjPlaneWidth(c, m.width, m.subsamp);
    plane[c].resize(static_cast<size_t>(strides[c]) * tjPlaneHeight(c, m.height, m.subsamp));
    planes[c] = plane[c].data();
  }
  for (auto _ : state) {
    if (tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, m.width, strides, m.height, 0) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareDecompress2(benchmark::State& state) {
  const int material = static_cast<int>(state.range(0));
  const Material& m = kMaterials[material];
  state.SetLabel(m.name);
  const std::vector<unsigned char>& jpeg = Jpeg(material);
  tjhandle tj = tjInitDecompress();
  const int pitch = (m.width * 3 + 3) & ~3;
  std::vector<unsigned char> image(static_cast<size_t>(pitch) * m.height);
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), image.data(), m.width, pitch, m.height, TJPF_BGR, TJFLAG_BOTTOMUP) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareDecompressToYUVPlanes)->DenseRange(0, kMaterialCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleYUY2)->DenseRange(0, kMaterialCount - 1)->Unit(benchmark::kMillisecond);
// "YV12" is decoded straight from 4:2:0 pictures.
BENCHMARK(BM_ModuleYV12)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleRGB24)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecompress2)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  // Frame rate through the module as a share of the bare decode's: bare time / module time.
  auto share = [&](const std::string& module, int material, const char* goal) {
    const std::string arg = std::to_string(material);
    const std::string bare = "BM_BareDecompressToYUVPlanes/" + arg;
    const std::string run = module + "/" + arg;
    if (reporter.times.count(run) && reporter.times.count(bare) && reporter.times[run] > 0) {
      std::printf("%-16s %-8s / planes = %5.3f  (goal %s)\n", kMaterials[material].name, module.c_str() + 9,
                  reporter.times[bare] / reporter.times[run], goal);
    }
  };
  for (int m = 0; m < kMaterialCount; ++m) share("BM_ModuleYUY2", m, ">= 0.95");
  for (int m : {0, 2, 4}) share("BM_ModuleYV12", m, ">= 0.97");
  benchmark::Shutdown();
  return 0;
}

#else

int main() {
  std::printf("the codec module is not built: nothing to measure\n");
  return 0;
}

#endif  // QZV_CODEC_PATH
