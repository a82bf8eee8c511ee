// Cost of walking the frames list: system calls and time per chunk header.
//
//   BM_WalkNextSkip/share_read   R64NextChunk + R64SkipChunk on a handle that denies writers
//                                (the file info's handles): the size is known to the handle.
//   BM_WalkNextSkip/share_write  the same on a handle that lets others write: every skip asks
//                                the system for the size.
//   BM_FindLast                  R64FindFirstChunk of the last chunk (one read per header).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QZVShared/Riff64.h"
#include "platform/qzwin.h"

namespace {

constexpr int kChunks = 20000;

const std::u16string& TestFile() {
  static const std::u16string path = [] {
    std::string p = "/tmp/qzv_bench_chunk_walk.qzv";
    std::u16string w(p.begin(), p.end());
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    R64ChunkInfo* root = nullptr;
    R64ChunkInfo* list = nullptr;
    R64LeafInfo* leaf = nullptr;
    R64CreateList(h, &root, R64ID_QZRIFF64, R64TYPE_QZJVID64);
    R64CreateList(h, &list, R64ID_QZLIST64, R64TYPE_QZJVFL64);
    std::vector<char> payload(3000, 'p');
    DWORD put = 0;
    for (int i = 0; i < kChunks; ++i) {
      R64CreateChunk(h, &leaf, (i % 3 == 2) ? R64ID_QZJVAF64 : R64ID_QZJVVF64);
      WriteFile(h, payload.data(), static_cast<DWORD>(1000 + (i % 2000)), &put, nullptr);
      R64CloseChunk(h, leaf);
    }
    R64CreateChunk(h, &leaf, R64ID_QZJVFT64);
    WriteFile(h, payload.data(), 64, &put, nullptr);
    R64CloseChunk(h, leaf);
    R64CloseList(h, list);
    R64CloseList(h, root);
    R64FreeInfo(&leaf);
    R64FreeInfo(&list);
    R64FreeInfo(&root);
    CloseHandle(h);
    return w;
  }();
  return path;
}

void Report(benchmark::State& state, const QzFileCallCounts& c, double chunks) {
  const double n = static_cast<double>(state.iterations()) * chunks;
  state.counters["syscalls/chunk"] = static_cast<double>(c.syscalls) / n;
  state.counters["reads/chunk"] = static_cast<double>(c.reads) / n;
  state.counters["seeks/chunk"] = static_cast<double>(c.seeks) / n;
  state.counters["sizes/chunk"] = static_cast<double>(c.sizeQueries) / n;
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_WalkNextSkip(benchmark::State& state) {
  const DWORD share = state.range(0) ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  HANDLE h = CreateFileW(TestFile().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  R64ChunkInfo* root = R64OpenRiff(h, R64TYPE_QZJVID64);
  R64ChunkInfo* list = R64FindList64(h, root, R64TYPE_QZJVFL64);
  QzResetFileCallCounts();
  int seen = 0;
  for (auto _ : state) {
    R64ChunkInfo cursor{};
    seen = 0;
    while (R64NextChunk(h, &cursor, list)) {
      ++seen;
      if (!R64SkipChunk(h, &cursor)) break;
    }
    benchmark::DoNotOptimize(seen);
  }
  if (seen != kChunks + 1) state.SkipWithError("walk did not see every chunk");
  Report(state, QzGetFileCallCounts(), kChunks);
  R64FreeInfo(&list);
  R64FreeInfo(&root);
  CloseHandle(h);
}
BENCHMARK(BM_WalkNextSkip)->Arg(0)->Arg(1)->ArgName("share_write");

void BM_FindLast(benchmark::State& state) {
  HANDLE h = CreateFileW(TestFile().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  R64ChunkInfo* root = R64OpenRiff(h, R64TYPE_QZJVID64);
  QzResetFileCallCounts();
  for (auto _ : state) {
    // The last chunk of the frames list is a table chunk: the search reads every header.
    R64ChunkInfo* list = R64FindList64(h, root, R64TYPE_QZJVFL64);
    R64LeafInfo* last = R64FindFirstChunk(h, list, R64ID_QZJVFT64);
    benchmark::DoNotOptimize(last);
    R64FreeInfo(&last);
    R64FreeInfo(&list);
  }
  Report(state, QzGetFileCallCounts(), kChunks);
  R64FreeInfo(&root);
  CloseHandle(h);
}
BENCHMARK(BM_FindLast);

}  // namespace
