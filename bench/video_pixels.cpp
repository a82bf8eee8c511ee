// Pixel operations on SD and HD frames, each beside memcpy of the same bytes in the same run,
// and the YV12 to YUY2 conversion beside libyuv's I420ToYUY2 when it is installed. At the end the
// ratio libyuv / ours is printed per size (of the medians when the run has repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "RatioReporter.h"

#include "video/DibGeometry.h"
#include "video/PixelOps.h"

#if defined(QZV_HAVE_LIBYUV)
#include <libyuv.h>
#endif

namespace {

// Source planes and destination for one picture size. Width and height must both be even, since
// each chroma plane holds w * h / 4 bytes. At 720x576 that is 414720 luma bytes, 103680 per chroma
// plane and 207360 destination words, one word for two YUY2 pixels.
struct Planes {
  UINT32 w, h;
  std::vector<BYTE> y, u, v;
  std::vector<UINT32> dst;
  // The vector sizes read the members w and h, which are ready because they are declared before
  // the vectors.
  Planes(UINT32 width, UINT32 height) : w(width), h(height), y(w * h), u(w * h / 4), v(w * h / 4), dst(w * h / 2) {
    // The fixed seed gives every conversion benchmark of one size the same picture, so times
    // differ by the converter and not by the content.
    std::mt19937 rng(7);
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = static_cast<BYTE>(rng());
  }
  std::size_t DstBytes() const { return dst.size() * 4; }
};

// A bitmap header and its pixels in one buffer, the pixels from byte 40 on. Header() and Bits()
// point into the vector, so they hold only as long as it is not resized.
struct Block {
  std::vector<BYTE> bytes;
  BITMAPINFOHEADER* Header() { return reinterpret_cast<BITMAPINFOHEADER*>(bytes.data()); }
  void* Bits() { return bytes.data() + 40; }
  Block(LONG w, LONG h, WORD bits, DWORD code) {
    BITMAPINFOHEADER bh{};
    bh.biSize = 40;
    bh.biWidth = w;
    bh.biHeight = h;
    bh.biPlanes = 1;
    bh.biBitCount = bits;
    bh.biCompression = code;
    // CalcImageSize is given this header, so the dimensions, depth and code are filled in first;
    // its result then sizes the buffer.
    bh.biSizeImage = static_cast<DWORD>(CalcImageSize(&bh));
    bytes.assign(40 + bh.biSizeImage, 0x10);
    std::memcpy(bytes.data(), &bh, 40);
  }
};

// Takes the bytes of one iteration. Call it after the timing loop, when iterations() is the final
// count.
void SetSize(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ConvertYV12ToYUY2(benchmark::State& state) {
  Planes p(static_cast<UINT32>(state.range(0)), static_cast<UINT32>(state.range(1)));
  for (auto _ : state) {
    // The last three arguments are strides in bytes, although dst holds 32-bit words: 720, 360 and
    // 1440 for a width of 720.
    ConvertYV12ToYUY2(p.y.data(), p.u.data(), p.v.data(), p.dst.data(), p.w, p.h, p.w, p.w / 2, p.w * 2);
    benchmark::ClobberMemory();
  }
  SetSize(state, p.DstBytes());
}

void BM_ConvertYV12ToYUY2_Plain(benchmark::State& state) {
  Planes p(static_cast<UINT32>(state.range(0)), static_cast<UINT32>(state.range(1)));
  for (auto _ : state) {
    ConvertYV12ToYUY2_Plain(p.y.data(), p.u.data(), p.v.data(), p.dst.data(), p.w, p.h, p.w, p.w / 2, p.w * 2);
    benchmark::ClobberMemory();
  }
  SetSize(state, p.DstBytes());
}

#if defined(QZV_HAVE_LIBYUV)
// Same planes and same byte count as BM_ConvertYV12ToYUY2, so main can divide the two times
// directly.
void BM_Libyuv_I420ToYUY2(benchmark::State& state) {
  Planes p(static_cast<UINT32>(state.range(0)), static_cast<UINT32>(state.range(1)));
  const int w = static_cast<int>(p.w), h = static_cast<int>(p.h);
  for (auto _ : state) {
    libyuv::I420ToYUY2(p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2, reinterpret_cast<uint8_t*>(p.dst.data()),
                       w * 2, w, h);
    benchmark::ClobberMemory();
  }
  SetSize(state, p.DstBytes());
}
#endif

// memcpy of the bytes the conversion writes.
void BM_Memcpy_ConversionBytes(benchmark::State& state) {
  Planes p(static_cast<UINT32>(state.range(0)), static_cast<UINT32>(state.range(1)));
  std::vector<BYTE> src(p.DstBytes(), 1);
  for (auto _ : state) {
    std::memcpy(p.dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  SetSize(state, p.DstBytes());
}

// Weaves a field of half the height into a full frame. The rate counts the field's bytes, not the
// frame's, to match BM_Memcpy_FieldBytes.
void BM_WeaveField(benchmark::State& state) {
  const LONG w = static_cast<LONG>(state.range(0)), h = static_cast<LONG>(state.range(1));
  Block frame(w, h, 16, QZ_CODE_YUY2), field(w, h / 2, 16, QZ_CODE_YUY2);
  INT32 parity = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WeaveField(frame.Header(), frame.Bits(), field.Header(), field.Bits(), parity));
    // Successive iterations pass 0, 1, 0, 1, so both parities share the measured time.
    parity ^= 1;
    benchmark::ClobberMemory();
  }
  SetSize(state, field.Header()->biSizeImage);
}

// memcpy of the bytes one weave copies (one field).
void BM_Memcpy_FieldBytes(benchmark::State& state) {
  const LONG w = static_cast<LONG>(state.range(0)), h = static_cast<LONG>(state.range(1));
  Block frame(w, h, 16, QZ_CODE_YUY2), field(w, h / 2, 16, QZ_CODE_YUY2);
  const std::size_t bytes = field.Header()->biSizeImage;
  for (auto _ : state) {
    std::memcpy(frame.Bits(), field.Bits(), bytes);
    benchmark::ClobberMemory();
  }
  SetSize(state, bytes);
}

void BM_FillImage_YUY2(benchmark::State& state) {
  const LONG w = static_cast<LONG>(state.range(0)), h = static_cast<LONG>(state.range(1));
  Block frame(w, h, 16, QZ_CODE_YUY2);
  for (auto _ : state) {
    FillImage(frame.Header(), frame.Bits(), 0xFF00FF);
    benchmark::ClobberMemory();
  }
  SetSize(state, frame.Header()->biSizeImage);
}

// The memcpy baseline for fills has the YUY2 size, 16 bits per pixel against 12 here, so compare
// rates and not times.
void BM_FillImage_YV12(benchmark::State& state) {
  const LONG w = static_cast<LONG>(state.range(0)), h = static_cast<LONG>(state.range(1));
  Block frame(w, h, 12, QZ_CODE_YV12);
  for (auto _ : state) {
    FillImage(frame.Header(), frame.Bits(), 0xFF00FF);
    benchmark::ClobberMemory();
  }
  SetSize(state, frame.Header()->biSizeImage);
}

// memcpy of the bytes a YUY2 fill writes.
void BM_Memcpy_FillBytes(benchmark::State& state) {
  const LONG w = static_cast<LONG>(state.range(0)), h = static_cast<LONG>(state.range(1));
  Block frame(w, h, 16, QZ_CODE_YUY2), other(w, h, 16, QZ_CODE_YUY2);
  const std::size_t bytes = frame.Header()->biSizeImage;
  for (auto _ : state) {
    std::memcpy(frame.Bits(), other.Bits(), bytes);
    benchmark::ClobberMemory();
  }
  SetSize(state, bytes);
}

// The arguments become part of the benchmark name, as in BM_WeaveField/720/576. main looks results
// up by such names, so a size changed here must change there too.
#define QZV_SIZES ->Args({720, 576})->Args({1920, 1080})
BENCHMARK(BM_ConvertYV12ToYUY2) QZV_SIZES;
BENCHMARK(BM_ConvertYV12ToYUY2_Plain) QZV_SIZES;
#if defined(QZV_HAVE_LIBYUV)
BENCHMARK(BM_Libyuv_I420ToYUY2) QZV_SIZES;
#endif
BENCHMARK(BM_Memcpy_ConversionBytes) QZV_SIZES;
BENCHMARK(BM_WeaveField) QZV_SIZES;
BENCHMARK(BM_Memcpy_FieldBytes) QZV_SIZES;
BENCHMARK(BM_FillImage_YUY2) QZV_SIZES;
BENCHMARK(BM_FillImage_YV12) QZV_SIZES;
BENCHMARK(BM_Memcpy_FillBytes) QZV_SIZES;

}  // namespace

// Replaces the library's stock main so that the results pass through RatioReporter. Initialize
// removes the flags it knows from argv; whatever is left over ends the run with 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* size : {"720/576", "1920/1080"}) {
    const std::string ours = std::string("BM_ConvertYV12ToYUY2/") + size;
    const std::string theirs = std::string("BM_Libyuv_I420ToYUY2/") + size;
    // A filtered run or a build without libyuv lacks one of the names, and then no ratio is
    // printed. The last test keeps zero out of the divisor.
    if (reporter.times.count(ours) && reporter.times.count(theirs) && reporter.times[ours] > 0) {
      // Both convert the same bytes, so the inverse ratio of times is the ratio of rates: 90 for
      // libyuv against 100 for ours gives 0.900, and above 1 ours is faster.
      std::printf("YV12 to YUY2 %-9s rate / libyuv I420ToYUY2 = %5.3f  (goal >= 0.9)\n", size,
                  reporter.times[theirs] / reporter.times[ours]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
