// qzv remux's data path (the scan of toolkit/salvage.h, the plan and the libavformat muxer of
// toolkit/remux.h) on a page-cached 1080p capture, against copying the same file as cp does (1 MiB
// reads and writes into the same folder): "x_copy" is the remux time divided by the copy time,
// both measured in the same iteration. The plug-in's part of qzv remux (one Init and the stream
// properties) is left out: it reads only the header records and the table.
//
//   BM_Remux/0  Matroska   BM_Remux/1  AVI   BM_Remux/2  QuickTime
//
// The capture: 1920 x 1080 at 25 fps, 400 frames of 250 to 350 KB (the size of 4:2:2 JPEG
// captures at high quality) with 48 kHz stereo audio behind each, about 120 MB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "remux.h"
#include "salvage.h"

namespace {

using Bytes = qzvwriter::Bytes;

std::string TempPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

Bytes Picture(int i, std::size_t size) {
  Bytes p(size);
  for (std::size_t k = 0; k < size; ++k) p[k] = static_cast<std::uint8_t>(1 + (i + k * 7) % 250);
  p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF, p[size - 2] = 0xFF, p[size - 1] = 0xD9;
  return p;
}

const std::string& Capture() {
  static const std::string path = TempPath("qzv_bench_remux.qzv");
  static bool made = false;
  if (!made) {
    made = true;
    qzvwriter::Options o;
    o.width = 1920;
    o.height = 1080;
    o.aspectRatio = 16.0 / 9.0;
    o.colorFormat = 0x36315659u;
    o.audio = qzvwriter::AudioFormat{48000, 2, 16};
    std::string error;
    auto w = qzvwriter::QzvWriter::Create(path, o, error);
    const Bytes audio(1920 * 4, 3);
    for (int i = 0; w && i < 400; ++i) {
      w->AddVideoFrame(Picture(i, 250000 + (i * 7919) % 100000), error);
      w->AddAudioFrame(audio, 1920, error);
    }
    if (!w || !w->Finish(error)) std::fprintf(stderr, "bench_remux: %s\n", error.c_str());
  }
  return path;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double Copy(const std::string& from, const std::string& to) {
  const auto t0 = std::chrono::steady_clock::now();
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::FILE* out = std::fopen(to.c_str(), "wb");
  std::vector<char> buf(1 << 20);
  std::size_t n;
  while (in && out && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) std::fwrite(buf.data(), 1, n, out);
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  return Seconds(t0);
}

void BM_Remux(benchmark::State& state) {
  const std::string& path = Capture();
  const auto container = static_cast<qzvremux::Container>(state.range(0));
  const char* ext = container == qzvremux::Container::Mkv ? "mkv" : container == qzvremux::Container::Avi ? "avi" : "mov";
  const std::string out = TempPath((std::string("qzv_bench_remux.") + ext).c_str());
  const std::string copy = TempPath("qzv_bench_remux_copy.qzv");
  Copy(path, copy);  // into the page cache
  qzvremux::StreamFacts facts;
  facts.width = 1920;
  facts.height = 1080;
  facts.sarNum = facts.sarDen = 1;
  facts.audio = qzvwriter::AudioFormat{48000, 2, 16};
  double remux = 0, cp = 0;
  for (auto _ : state) {
    cp += Copy(path, copy);
    const auto t0 = std::chrono::steady_clock::now();
    qzvsalvage::ScanResult scan;
    qzvremux::Plan plan;
    qzvremux::Result result;
    std::string error;
    if (!qzvsalvage::Scan(path, {}, scan, error) || !qzvremux::MakePlan(scan, true, plan, error) ||
        !qzvremux::Remux(path, scan, plan, facts, out, container, {}, result, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const double s = Seconds(t0);
    remux += s;
    state.SetIterationTime(s);
  }
  std::remove(out.c_str());
  std::remove(copy.c_str());
  state.counters["x_copy"] = cp > 0 ? remux / cp : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_Remux)->ArgName("mkv_avi_mov")->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
