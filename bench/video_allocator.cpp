// The frame allocator's hand-out of a pooled frame beside the making of a new one. The counter
// image_blocks_per_iter is the number of image blocks (bitmap-block allocations) per hand-out:
// reuse must show 0, a new frame 1.
#include <benchmark/benchmark.h>

#include "video/DibGeometry.h"
#include "video/VideoAllocator.h"

namespace {

VideoFrameFormat Yuy2(LONG w, LONG h) {
  VideoFrameFormat f;
  BuildVideoFrameFormat(f, QZV_COLOR_YUY2, SIZE{w, h}, -1.0, 0);
  return f;
}

void Run(benchmark::State& state, ULONG flags) {
  CQZVideoAllocator* allocator = CreateVideoAllocator(u"QZV Reader Allocator");
  const VideoFrameFormat f = Yuy2(static_cast<LONG>(state.range(0)), static_cast<LONG>(state.range(1)));
  IQZVideoFrame* warm = nullptr;  // one frame in the pool before timing starts
  allocator->AllocVideoFrame(&warm, &f, flags, __FILE__, __LINE__);
  warm->Release();
  const std::uint64_t blocks0 = GetDibAllocationCount();
  for (auto _ : state) {
    IQZVideoFrame* frame = nullptr;
    if (FAILED(allocator->AllocVideoFrame(&frame, &f, flags, __FILE__, __LINE__))) {
      state.SkipWithError("allocation failed");
      break;
    }
    benchmark::DoNotOptimize(frame->GetBits());
    frame->Release();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["image_blocks_per_iter"] = static_cast<double>(GetDibAllocationCount() - blocks0) / n;
  allocator->Release();
}

void BM_AllocReusedFrame(benchmark::State& state) { Run(state, QZ_ALLOC_REUSABLE); }
void BM_AllocReusedFrameCleared(benchmark::State& state) { Run(state, QZ_ALLOC_REUSABLE | QZ_ALLOC_CLEAR_BLACK); }
void BM_AllocNewFrame(benchmark::State& state) { Run(state, 0); }

BENCHMARK(BM_AllocReusedFrame)->Args({720, 576})->Args({1920, 1080});
BENCHMARK(BM_AllocReusedFrameCleared)->Args({720, 576})->Args({1920, 1080});
BENCHMARK(BM_AllocNewFrame)->Args({720, 576})->Args({1920, 1080});

}  // namespace
