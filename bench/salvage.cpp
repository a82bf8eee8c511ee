// qzv salvage's scan (toolkit/salvage.h) against a plain sequential read of the same page-cached
// file: "x_read" is the scan's time divided by the time of reading the file front to back in
// 1 MiB blocks, measured in the same iteration.
//
//   BM_Salvage/intact    a 64 MiB capture (frames of 100 to 160 KB and their audio)
//   BM_Salvage/damaged   the same with 1 MiB of garbage or zeros in every 8 MiB
//   BM_Salvage/hostile   64 MiB of video chunk headers 32 bytes apart, each with SOI and a size
//                        that reaches far ahead: every one is tried, none is whole
//   BM_SalvageWrite      scan and write the new file of the damaged capture
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QzvWriter.h"
#include "salvage.h"

namespace {

using Bytes = qzvwriter::Bytes;
constexpr std::uint64_t kSize = 64ull << 20;

std::string TempPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

Bytes Picture(int i, std::size_t size) {
  Bytes p(size);
  for (std::size_t k = 0; k < size; ++k) p[k] = static_cast<std::uint8_t>(1 + (i + k * 7) % 250);
  p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF, p[size - 2] = 0xFF, p[size - 1] = 0xD9;
  return p;
}

void WriteCapture(const std::string& path) {
  qzvwriter::Options o;
  o.width = 1920;
  o.height = 1080;
  o.audio = qzvwriter::AudioFormat{48000, 2, 16};
  std::string error;
  auto w = qzvwriter::QzvWriter::Create(path, o, error);
  const Bytes audio(1920 * 4, 3);
  for (int i = 0; w->StreamSize() < kSize; ++i) {
    w->AddVideoFrame(Picture(i, 100000 + (i * 7919) % 60000), error);
    w->AddAudioFrame(audio, 1920, error);
  }
  w->Finish(error);
}

const std::string& File(int kind) {
  static const std::string paths[3] = {TempPath("qzv_bench_salvage_intact.qzv"),
                                       TempPath("qzv_bench_salvage_damaged.qzv"),
                                       TempPath("qzv_bench_salvage_hostile.qzv")};
  static bool made[3] = {};
  if (!made[kind]) {
    made[kind] = true;
    if (kind == 2) {
      Bytes b(kSize, 0x11);
      for (std::size_t at = 0; at + 32 <= b.size(); at += 32) {
        std::memcpy(&b[at], "QZJVVF64", 8);
        const std::uint64_t size = 16ull << 20;
        std::memcpy(&b[at + 8], &size, 8);
        b[at + 16] = 0xFF, b[at + 17] = 0xD8, b[at + 18] = 0xFF;
      }
      std::ofstream(paths[2], std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    } else {
      WriteCapture(paths[kind]);
      if (kind == 1) {
        std::fstream f(paths[1], std::ios::binary | std::ios::in | std::ios::out);
        Bytes junk(1 << 20);
        for (std::uint64_t at = 4ull << 20, n = 0; at + junk.size() < kSize; at += 8ull << 20, ++n) {
          for (std::size_t k = 0; k < junk.size(); ++k) junk[k] = n % 2 ? 0 : static_cast<std::uint8_t>(k * 131 + n);
          f.seekp(static_cast<std::streamoff>(at));
          f.write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(junk.size()));
        }
      }
    }
  }
  return paths[kind];
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double SequentialRead(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  std::size_t sum = 0, n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sum += static_cast<unsigned char>(buf[n - 1]);
  std::fclose(f);
  benchmark::DoNotOptimize(sum);
  return Seconds(t0);
}

void BM_Salvage(benchmark::State& state) {
  const std::string& path = File(static_cast<int>(state.range(0)));
  SequentialRead(path);  // into the page cache
  double scan = 0, read = 0;
  std::uint64_t kept = 0;
  for (auto _ : state) {
    read += SequentialRead(path);
    const auto t0 = std::chrono::steady_clock::now();
    qzvsalvage::ScanResult r;
    std::string error;
    qzvsalvage::Scan(path, {}, r, error);
    const double s = Seconds(t0);
    scan += s;
    state.SetIterationTime(s);
    kept = r.videoKept;
  }
  state.counters["x_read"] = scan / read;
  state.counters["frames"] = static_cast<double>(kept);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_Salvage)
    ->ArgName("intact_damaged_hostile")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SalvageWrite(benchmark::State& state) {
  const std::string& path = File(1);
  const std::string out = TempPath("qzv_bench_salvage_new.qzv");
  SequentialRead(path);
  double total = 0, read = 0;
  for (auto _ : state) {
    read += SequentialRead(path);
    const auto t0 = std::chrono::steady_clock::now();
    qzvsalvage::ScanResult r;
    std::string error;
    qzvsalvage::Scan(path, {}, r, error);
    qzvsalvage::Write(path, r, out, error);
    const double s = Seconds(t0);
    total += s;
    state.SetIterationTime(s);
  }
  std::remove(out.c_str());
  state.counters["x_read"] = total / read;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_SalvageWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
