// Frame table costs on a capture of 100,000 video frames (200 KB apart) and 100,000 audio frames:
// reading each table form, the rebuild scan of the same capture without tables, and the repair.
// Each benchmark reports the file layer's read and seek calls per iteration; the yardsticks are
// one sequential read of the entry list's bytes and a bare loop of one 24-byte pread per chunk
// header. At the end the ratios are printed.
//
// The capture is a sparse file: only chunk headers and audio frame headers are written, the
// frame data are holes, so the 20 GB capture takes a few MB of disk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "QZVShared/FrameTable.h"
#include "QZVShared/Riff64.h"
#include "support/QzvFileBuilder.h"

namespace {

constexpr ULONGLONG kFrames = 100000;
constexpr ULONGLONG kVideoPayload = 200000;
constexpr ULONGLONG kAudioPayload = 16 + 1920 * 4;

struct BenchFiles {
  std::string dir;
  std::string withTables, withoutTables;
  std::vector<ULONGLONG> chunkPositions;  // every frame chunk, in file order
  ULONGLONG entryListPos = 0, entryListBytes = 0;
  CQZVFrameTable* table = nullptr;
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
  header.i64NumVideoFrames = kFrames;
  header.i64NumAudioFrames = kFrames;
  header.ulFlags = qzvtest::kFlagAvi;
  ULONGLONG pos = 24;
  PutHeader(f, pos, "QZJVH264", sizeof header);
  Put(f, pos + 16, &header, sizeof header);
  pos += 16 + sizeof header;
  *listPos = pos;
  pos += 24;
  files.chunkPositions.clear();
  for (ULONGLONG i = 0; i < kFrames; ++i) {
    files.chunkPositions.push_back(pos);
    PutHeader(f, pos, "QZJVVF64", kVideoPayload);
    pos += 16 + kVideoPayload;
    files.chunkPositions.push_back(pos);
    PutHeader(f, pos, "QZJVAF64", kAudioPayload);
    BYTE audio[16] = {16, 0, 0, 0};
    const ULONGLONG start = i * 1920;
    const ULONG length = 1920;
    std::memcpy(audio + 4, &start, 8);
    std::memcpy(audio + 12, &length, 4);
    Put(f, pos + 16, audio, 16);
    pos += 16 + kAudioPayload;
  }
  return pos;
}

BenchFiles& Files() {
  static BenchFiles files = [] {
    BenchFiles b;
    b.dir = (std::filesystem::temp_directory_path() / "qzv-bench-frametable").string();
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
      b.table = CQZVFrameTable::Build(f, nullptr);
      FileSeek64(f, static_cast<LONGLONG>(end), FILE_BEGIN);
      if (!b.table || FAILED(b.table->Write(f, 0, nullptr))) {
        std::fprintf(stderr, "cannot write the tables\n");
        std::exit(1);
      }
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
  HANDLE f = OpenRead(Files().withTables);
  Measure(state, [&] {
    CQZVFrameTable* t = CQZVFrameTable::Read(f, 6, kFrames, kFrames);
    if (!t) state.SkipWithError("entry list not read");
    CQZVFrameTable::DestroyAndFree(t);
  });
  CloseHandle(f);
}

void BM_ReadPositionTable(benchmark::State& state) {
  HANDLE f = OpenRead(Files().withTables);
  Measure(state, [&] {
    CQZVFrameTable* t = CQZVFrameTable::ReadVersion0(f, kFrames);
    if (!t) state.SkipWithError("position table not read");
    CQZVFrameTable::DestroyAndFree(t);
  });
  CloseHandle(f);
}

// Yardstick: the entry list's bytes in one sequential read.
void BM_SequentialReadOfEntryList(benchmark::State& state) {
  HANDLE f = OpenRead(Files().withTables);
  std::vector<BYTE> buffer(Files().entryListBytes);
  Measure(state, [&] {
    DWORD got = 0;
    QzReadFileAt(f, Files().entryListPos, buffer.data(), static_cast<DWORD>(buffer.size()), &got);
    benchmark::DoNotOptimize(buffer.data());
  });
  CloseHandle(f);
}

void BM_Rebuild(benchmark::State& state) {
  HANDLE f = OpenRead(Files().withoutTables);
  Measure(state, [&] {
    CQZVFrameTable* t = CQZVFrameTable::Build(f, nullptr);
    if (!t || t->ft_nVideoFrames != kFrames || t->ft_nAudioFrames != kFrames) state.SkipWithError("rebuild incomplete");
    CQZVFrameTable::DestroyAndFree(t);
  });
  CloseHandle(f);
}

// Yardstick: one 24-byte pread per chunk header of the same file.
void BM_BarePreadPerHeader(benchmark::State& state) {
  HANDLE f = OpenRead(Files().withoutTables);
  const std::vector<ULONGLONG>& positions = Files().chunkPositions;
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
  HANDLE f = CreateFileW(qzvtest::WidePath(Files().withoutTables).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  CQZVFrameTable* t = CQZVFrameTable::Build(f, nullptr);
  Measure(state, [&] {
    if (FAILED(t->AppendFrameTableToFile(f, 0))) state.SkipWithError("repair failed");
  });
  CQZVFrameTable::DestroyAndFree(t);
  CloseHandle(f);
}

BENCHMARK(BM_ReadEntryList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadOfEntryList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPositionTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePreadPerHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond);

// Collects the real time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b, const char* goal) {
    if (reporter.times.count(a) && reporter.times.count(b) && reporter.times[b] > 0) {
      std::printf("%-22s / %-30s = %6.2f  (goal %s)\n", a, b, reporter.times[a] / reporter.times[b], goal);
    }
  };
  std::printf("\n");
  ratio("BM_ReadEntryList", "BM_SequentialReadOfEntryList", "<= 3");
  ratio("BM_Rebuild", "BM_BarePreadPerHeader", "<= 1.5");
  benchmark::Shutdown();
  std::error_code ec;
  if (!std::getenv("QZV_BENCH_KEEP")) std::filesystem::remove_all(Files().dir, ec);
  CQZVFrameTable::DestroyAndFree(Files().table);
  return 0;
}
