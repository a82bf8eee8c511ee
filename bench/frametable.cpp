// Frame table costs on captures of n small video frames (1,100 bytes of data, each chunk read on
// its own) and n audio frames of 64 samples, n = 10,000,
// 100,000 and 1,000,000: reading each table form, the rebuild scan of the same capture without
// tables, and the repair (100,000 only).
// Each benchmark reports the file layer's read and seek calls per iteration; the yardsticks are
// one sequential read of the entry list's bytes and a bare loop of one 24-byte pread per chunk
// header. At the end the ratios are printed (of the medians when the run has repetitions), also
// how the rebuild's time grows with ten times the frames.
//
// Only chunk headers and audio frame headers are written, the frame data are holes; the capture of
// 1,000,000 frames spans 1.4 GB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "support/QzvFileBuilder.h"
#include "RatioReporter.h"

namespace {

constexpr ULONGLONG kRepairFrames = 100000;
constexpr ULONGLONG kVideoPayload = 1100;
constexpr ULONG kAudioSamples = 64;
constexpr ULONGLONG kAudioPayload = 16 + kAudioSamples * 4;

struct BenchFiles {
  ULONGLONG frames = 0;
  std::string dir;
  std::string withTables, withoutTables;
  std::vector<ULONGLONG> chunkPositions;  // every frame chunk, in file order
  ULONGLONG entryListPos = 0, entryListBytes = 0;
};

void Put(HANDLE f, ULONGLONG pos, const void* data, DWORD n) {
  DWORD written = 0;
  if (!QzWriteFileAt(f, pos, data, n, &written) || written != n) {
    std::fprintf(stderr, "write failed at %llu\n", static_cast<unsigned long long>(pos));
    std::exit(1);
  }
}

void PutHeader(HANDLE f, ULONGLONG pos, const char* id, ULONGLONG size, const char* type = nullptr) {
  BYTE h[24];
  std::memcpy(h, id, 8);
  std::memcpy(h + 8, &size, 8);
  if (type) std::memcpy(h + 16, type, 8);
  Put(f, pos, h, type ? 24 : 16);
}

HANDLE Create(const std::string& path) {
  return CreateFileW(qzvtest::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes the capture (header record, interleaved frames) and returns the end of the frames.
ULONGLONG WriteFrames(HANDLE f, BenchFiles& files, ULONGLONG* listPos) {
  qzvtest::VideoHeaderRecord header;
  const ULONGLONG frames = files.frames;
  header.i64NumVideoFrames = static_cast<LONGLONG>(frames);
  header.i64NumAudioFrames = static_cast<LONGLONG>(frames);
  header.ulFlags = qzvtest::kFlagAvi;
  ULONGLONG pos = 24;
  PutHeader(f, pos, "QZJVH264", sizeof header);
  Put(f, pos + 16, &header, sizeof header);
  pos += 16 + sizeof header;
  *listPos = pos;
  pos += 24;
  files.chunkPositions.clear();
  for (ULONGLONG i = 0; i < frames; ++i) {
    files.chunkPositions.push_back(pos);
    PutHeader(f, pos, "QZJVVF64", kVideoPayload);
    const BYTE eoi[2] = {0xFF, 0xD9};  // a picture ends with its end marker (the rebuild checks the last)
    Put(f, pos + 16 + kVideoPayload - 2, eoi, 2);
    pos += 16 + kVideoPayload;
    files.chunkPositions.push_back(pos);
    PutHeader(f, pos, "QZJVAF64", kAudioPayload);
    BYTE audio[16] = {16, 0, 0, 0};
    const ULONGLONG start = i * kAudioSamples;
    const ULONG length = kAudioSamples;
    std::memcpy(audio + 4, &start, 8);
    std::memcpy(audio + 12, &length, 4);
    Put(f, pos + 16, audio, 16);
    pos += 16 + kAudioPayload;
  }
  return pos;
}

// A folder of this run's own.
std::string BenchDir() {
  static const std::string dir =
      (std::filesystem::temp_directory_path() / ("qzv-bench-frametable-" + std::to_string(std::random_device{}()))).string();
  return dir;
}

// The captures of n frames, made on first use.
BenchFiles& Files(ULONGLONG n) {
  static std::map<ULONGLONG, BenchFiles> made;
  auto found = made.find(n);
  if (found != made.end()) return found->second;
  BenchFiles& files = made[n];
  files = [n] {
    BenchFiles b;
    b.frames = n;
    const ULONGLONG kFrames = n;
    b.dir = BenchDir() + "/" + std::to_string(n);
    std::filesystem::create_directories(b.dir);
    b.withTables = b.dir + "/tables.qzv";
    b.withoutTables = b.dir + "/interrupted.qzv";
    ULONGLONG listPos = 0;
    {
      HANDLE f = Create(b.withoutTables);
      const ULONGLONG end = WriteFrames(f, b, &listPos);
      PutHeader(f, 0, "QZRIFF64", 0, "QZJVID64");  // an interrupted capture: sizes 0
      PutHeader(f, listPos, "QZLIST64", 0, "QZJVFL64");
      FileSeek64(f, static_cast<LONGLONG>(end), FILE_BEGIN);
      SetEndOfFile(f);
      CloseHandle(f);
    }
    {
      HANDLE f = Create(b.withTables);
      const ULONGLONG end = WriteFrames(f, b, &listPos);
      PutHeader(f, 0, "QZRIFF64", 0, "QZJVID64");
      PutHeader(f, listPos, "QZLIST64", end - listPos - 24, "QZJVFL64");
      FileSeek64(f, static_cast<LONGLONG>(end), FILE_BEGIN);
      SetEndOfFile(f);  // the last frame's data is a hole up to here
      CQZVFrameTable* table = CQZVFrameTable::Build(f, nullptr);
      FileSeek64(f, static_cast<LONGLONG>(end), FILE_BEGIN);
      if (!table || FAILED(table->Write(f, 0, nullptr))) {
        std::fprintf(stderr, "cannot write the tables\n");
        std::exit(1);
      }
      CQZVFrameTable::DestroyAndFree(table);
      b.entryListPos = end + 16 + 8 * (kFrames + 1);
      b.entryListBytes = 24 + 20 * kFrames + 32 * kFrames;
      R64ChunkInfo* root = R64OpenRiff(f, R64TYPE_QZJVID64);
      FileSeek64(f, 0, FILE_END);
      R64CloseList(f, root);
      R64FreeInfo(&root);
      CloseHandle(f);
    }
    return b;
  }();
  return files;
}

ULONGLONG Frames(const benchmark::State& state) { return static_cast<ULONGLONG>(state.range(0)); }

HANDLE OpenRead(const std::string& path) {
  return CreateFileW(qzvtest::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs body once per iteration and reports the file layer's calls per iteration.
template <class F>
void Measure(benchmark::State& state, F&& body) {
  QzResetFileCallCounts();
  for (auto _ : state) body();
  const QzFileCallCounts c = QzGetFileCallCounts();
  const double n = static_cast<double>(state.iterations());
  state.counters["reads"] = static_cast<double>(c.reads) / n;
  state.counters["seeks"] = static_cast<double>(c.seeks) / n;
  state.counters["writes"] = static_cast<double>(c.writes) / n;
  state.counters["syscalls"] = static_cast<double>(c.syscalls) / n;
}

void BM_ReadEntryList(benchmark::State& state) {
  const ULONGLONG kFrames = Frames(state);
  HANDLE f = OpenRead(Files(kFrames).withTables);
  Measure(state, [&] {
    CQZVFrameTable* t = CQZVFrameTable::Read(f, 6, kFrames, kFrames);
    if (!t) state.SkipWithError("entry list not read");
    CQZVFrameTable::DestroyAndFree(t);
  });
  CloseHandle(f);
}

void BM_ReadPositionTable(benchmark::State& state) {
  const ULONGLONG kFrames = Frames(state);
  HANDLE f = OpenRead(Files(kFrames).withTables);
  Measure(state, [&] {
    CQZVFrameTable* t = CQZVFrameTable::ReadVersion0(f, kFrames);
    if (!t) state.SkipWithError("position table not read");
    CQZVFrameTable::DestroyAndFree(t);
  });
  CloseHandle(f);
}

// Yardstick: the entry list's bytes in one sequential read.
void BM_SequentialReadOfEntryList(benchmark::State& state) {
  const BenchFiles& files = Files(Frames(state));
  HANDLE f = OpenRead(files.withTables);
  std::vector<BYTE> buffer(files.entryListBytes);
  Measure(state, [&] {
    DWORD got = 0;
    QzReadFileAt(f, files.entryListPos, buffer.data(), static_cast<DWORD>(buffer.size()), &got);
    benchmark::DoNotOptimize(buffer.data());
  });
  CloseHandle(f);
}

void BM_Rebuild(benchmark::State& state) {
  const ULONGLONG kFrames = Frames(state);
  HANDLE f = OpenRead(Files(kFrames).withoutTables);
  Measure(state, [&] {
    CQZVFrameTable* t = CQZVFrameTable::Build(f, nullptr);
    if (!t || t->ft_nVideoFrames != kFrames || t->ft_nAudioFrames != kFrames) state.SkipWithError("rebuild incomplete");
    CQZVFrameTable::DestroyAndFree(t);
  });
  CloseHandle(f);
}

// Yardstick: one 24-byte pread per chunk header of the same file.
void BM_BarePreadPerHeader(benchmark::State& state) {
  HANDLE f = OpenRead(Files(Frames(state)).withoutTables);
  const std::vector<ULONGLONG>& positions = Files(Frames(state)).chunkPositions;
  Measure(state, [&] {
    BYTE header[24];
    ULONGLONG sum = 0;
    for (ULONGLONG pos : positions) {
      DWORD got = 0;
      QzReadFileAt(f, pos, header, sizeof header, &got);
      sum += header[8];
    }
    benchmark::DoNotOptimize(sum);
  });
  CloseHandle(f);
}

// The repair of the interrupted capture: corrects the list, writes both tables, cuts, fixes the
// root. Repeating it on the repaired file does the same work again.
void BM_Repair(benchmark::State& state) {
  HANDLE f = CreateFileW(qzvtest::WidePath(Files(kRepairFrames).withoutTables).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  CQZVFrameTable* t = CQZVFrameTable::Build(f, nullptr);
  Measure(state, [&] {
    if (FAILED(t->AppendFrameTableToFile(f, 0))) state.SkipWithError("repair failed");
  });
  CQZVFrameTable::DestroyAndFree(t);
  CloseHandle(f);
}

#define QZV_SIZES ->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ReadEntryList) QZV_SIZES;
BENCHMARK(BM_SequentialReadOfEntryList) QZV_SIZES;
BENCHMARK(BM_ReadPositionTable) QZV_SIZES;
BENCHMARK(BM_Rebuild) QZV_SIZES;
BENCHMARK(BM_BarePreadPerHeader) QZV_SIZES;
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b, const char* goal) {
    if (reporter.times.count(a) && reporter.times.count(b) && reporter.times[b] > 0) {
      std::printf("%-30s / %-38s = %6.2f  (goal %s)\n", a.c_str(), b.c_str(), reporter.times[a] / reporter.times[b], goal);
    }
  };
  std::printf("\n");
  for (const char* n : {"10000", "100000", "1000000"}) {
    const std::string arg = std::string("/") + n;
    ratio("BM_ReadEntryList" + arg, "BM_SequentialReadOfEntryList" + arg, "<= 3");
    ratio("BM_Rebuild" + arg, "BM_BarePreadPerHeader" + arg, "<= 1.2");
  }
  ratio("BM_Rebuild/100000", "BM_Rebuild/10000", "<= 11");
  ratio("BM_Rebuild/1000000", "BM_Rebuild/100000", "<= 11");
  ratio("BM_ReadEntryList/100000", "BM_ReadEntryList/10000", "<= 11");
  ratio("BM_ReadEntryList/1000000", "BM_ReadEntryList/100000", "<= 11");
  benchmark::Shutdown();
  std::error_code ec;
  if (!std::getenv("QZV_BENCH_KEEP")) std::filesystem::remove_all(BenchDir(), ec);
  return 0;
}
