// GetAudioBuffer throughput against a bare read of the same bytes.
//
//   BM_GetAudioBuffer   a reader opened with OpenAudio fills one second of 48 kHz 16-bit stereo
//                       (192000 bytes) per iteration, walking through the file and wrapping
//                       around at its end.
//   BM_BareRead         the same audio chunks read with one positioned read each into one
//                       buffer and their samples copied out: the floor for any reader.
// Both report bytes per second of samples delivered; their ratio is the reader's overhead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "reader/JpegVideoStream.h"
#include "support/QzvFileBuilder.h"

namespace {

constexpr std::uint32_t kSamplesPerFrame = 1920;  // 40 ms at 48 kHz
constexpr std::size_t kFrames = 500;              // 20 s of audio
constexpr LONG kBytesPerCall = 192000;            // 1 s of 16-bit stereo

struct BenchFile {
  qzvtest::TempDir dir;
  qzvtest::Capture cap;
  std::string path;
};

const BenchFile& File() {
  static BenchFile* file = [] {
    auto* f = new BenchFile;
    qzvtest::CaptureSpec spec;
    for (std::size_t i = 0; i < kFrames; ++i) {
      spec.frames.push_back(qzvtest::FrameSpec::Video(20000));
      spec.frames.push_back(qzvtest::FrameSpec::Audio(i * kSamplesPerFrame, kSamplesPerFrame));
    }
    f->cap = qzvtest::BuildCapture(spec);
    f->path = f->dir.Write("bench_audio.qzv", f->cap.bytes);
    return f;
  }();
  return *file;
}

void BM_GetAudioBuffer(benchmark::State& state) {
  const BenchFile& f = File();
  IUnknown* created = CreateReader();
  IQZBasicAudioReader* audio = nullptr;
  created->QueryInterface(IID_IQZBasicAudioReader, reinterpret_cast<void**>(&audio));
  created->Release();
  if (audio->OpenAudio(f.path.c_str()) != S_OK) {
    state.SkipWithError("OpenAudio failed");
    audio->Release();
    return;
  }
  std::vector<BYTE> out(kBytesPerCall);
  const LONGLONG total = static_cast<LONGLONG>(kFrames) * kSamplesPerFrame;
  LONGLONG pos = 0;
  for (auto _ : state) {
    if (audio->GetAudioBuffer(pos, out.data(), kBytesPerCall) != S_OK) {
      state.SkipWithError("GetAudioBuffer failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    pos += kBytesPerCall / 4;
    if (pos + kBytesPerCall / 4 > total) pos = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerCall);
  audio->CloseAudio();
  audio->Release();
}
BENCHMARK(BM_GetAudioBuffer);

void BM_BareRead(benchmark::State& state) {
  const BenchFile& f = File();
  qzvtest::FileHandle h = qzvtest::FileHandle::Open(f.path);
  std::vector<BYTE> chunk(f.cap.audio[0].sztSize);
  std::vector<BYTE> out(kBytesPerCall);
  const std::size_t framesPerCall = kBytesPerCall / 4 / kSamplesPerFrame + 1;
  std::size_t first = 0;
  for (auto _ : state) {
    std::size_t filled = 0;
    for (std::size_t i = first; i < first + framesPerCall && filled < out.size(); ++i) {
      const AFTE& e = f.cap.audio[i];
      DWORD got = 0;
      if (!QzReadFileAt(h.Get(), e.ui64Pos, chunk.data(), e.sztSize, &got) || got != e.sztSize) {
        state.SkipWithError("read failed");
        break;
      }
      const std::size_t n = std::min<std::size_t>(e.sztSize - 32, out.size() - filled);
      std::memcpy(out.data() + filled, chunk.data() + 32, n);
      filled += n;
    }
    benchmark::DoNotOptimize(out.data());
    first += kBytesPerCall / 4 / kSamplesPerFrame;
    if (first + framesPerCall > kFrames) first = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesPerCall);
}
BENCHMARK(BM_BareRead);

}  // namespace
