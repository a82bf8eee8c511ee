// Decoding one 1920 x 1080 4:2:0 frame through the codec module (into "YV12" and RGB24 frames
// from a real allocator, the frame in the slot reused as the reader reuses it) beside a bare
// TurboJPEG decode of the same data into preallocated buffers. The ratio module / bare is the
// codec's own cost: frame handling, checks and plane placement.
#include <benchmark/benchmark.h>

#ifdef QZV_CODEC_PATH

#include <turbojpeg.h>

#include <cstdio>
#include <random>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/LoadedModule.h"
#include "video/VideoAllocator.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A frame with detail: smooth colour ramps plus fixed-seed noise, quality 90.
const std::vector<unsigned char>& Jpeg() {
  static const std::vector<unsigned char> jpeg = [] {
    std::vector<unsigned char> bgr(static_cast<size_t>(kWidth) * kHeight * 3);
    std::mt19937 rng(11);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        unsigned char* p = &bgr[3 * (static_cast<size_t>(y) * kWidth + x)];
        const int n = static_cast<int>(rng() % 24);
        p[0] = static_cast<unsigned char>((x * 255 / kWidth + n) & 0xFF);
        p[1] = static_cast<unsigned char>((y * 255 / kHeight + n) & 0xFF);
        p[2] = static_cast<unsigned char>(((x + y) * 255 / (kWidth + kHeight) + n) & 0xFF);
      }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, bgr.data(), kWidth, 0, kHeight, TJPF_BGR, &out, &size, TJSAMP_420, 90, 0);
    std::vector<unsigned char> v(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return v;
  }();
  return jpeg;
}

void ModuleDecode(benchmark::State& state, LONG wanted) {
  const qzvtest::LoadedModule module(QZV_CODEC_PATH);
  IJpegDecoder* decoder = nullptr;
  if (module.CreateInstance(CLSID_QZJpegCodec, IID_IJpegDecoder, reinterpret_cast<void**>(&decoder)) != S_OK) {
    state.SkipWithError("codec module not loadable");
    return;
  }
  CQZVideoAllocator* allocator = CreateVideoAllocator(TEXT("codec bench allocator"));
  decoder->SetAllocator(allocator, 0);
  const std::vector<unsigned char>& jpeg = Jpeg();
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

void BM_ModuleYV12(benchmark::State& state) { ModuleDecode(state, static_cast<LONG>(0x32315659u)); }
void BM_ModuleRGB24(benchmark::State& state) { ModuleDecode(state, 0); }

void BM_BareDecompressToYUVPlanes(benchmark::State& state) {
  const std::vector<unsigned char>& jpeg = Jpeg();
  tjhandle tj = tjInitDecompress();
  const int cw = (kWidth + 1) / 2, ch = (kHeight + 1) / 2;
  std::vector<unsigned char> image(static_cast<size_t>(kWidth) * kHeight + 2 * static_cast<size_t>(cw) * ch);
  unsigned char* planes[3] = {image.data(), image.data() + static_cast<size_t>(kWidth) * kHeight + static_cast<size_t>(cw) * ch,
                              image.data() + static_cast<size_t>(kWidth) * kHeight};
  int strides[3] = {kWidth, cw, cw};
  for (auto _ : state) {
    if (tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, kWidth, strides, kHeight, 0) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareDecompress2(benchmark::State& state) {
  const std::vector<unsigned char>& jpeg = Jpeg();
  tjhandle tj = tjInitDecompress();
  const int pitch = (kWidth * 3 + 3) & ~3;
  std::vector<unsigned char> image(static_cast<size_t>(pitch) * kHeight);
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), image.data(), kWidth, pitch, kHeight, TJPF_BGR, TJFLAG_BOTTOMUP) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ModuleYV12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecompressToYUVPlanes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleRGB24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecompress2)->Unit(benchmark::kMillisecond);

}  // namespace

#endif  // QZV_CODEC_PATH
