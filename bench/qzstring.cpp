// QzString against std::basic_string<WCHAR> on the work the system gives it: copying texts
// (shared buffers instead of copied characters), short-lived buffers of up to 512 characters
// (pool blocks instead of heap blocks), and composing a log line with the formatter.
#include <benchmark/benchmark.h>

#include <string>

#include "QzOSAL/QzString.h"

namespace {

const WCHAR* const kLine =
    TEXT("QZVShared/vid_jpeg(1234) CQZVFrameTable::Build:  ERROR unable to build frame table for this file.\n");

void BM_QzStringCopy(benchmark::State& state) {
  QzOSAL::QzString source(kLine);
  for (auto _ : state) {
    QzOSAL::QzString copy = source;
    benchmark::DoNotOptimize(copy.Text());
  }
}
BENCHMARK(BM_QzStringCopy);

void BM_StdStringCopy(benchmark::State& state) {
  QzOSAL::QzWideText source(kLine);
  for (auto _ : state) {
    QzOSAL::QzWideText copy = source;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StdStringCopy);

void BM_QzStringBuild(benchmark::State& state) {
  for (auto _ : state) {
    QzOSAL::QzString s(kLine);
    s += TEXT("suffix");
    benchmark::DoNotOptimize(s.Text());
  }
}
BENCHMARK(BM_QzStringBuild);

void BM_StdStringBuild(benchmark::State& state) {
  for (auto _ : state) {
    QzOSAL::QzWideText s(kLine);
    s += TEXT("suffix");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StdStringBuild);

void BM_QzStringFormatLine(benchmark::State& state) {
  QzOSAL::QzString buffer;
  buffer.GetBuffer(4095);
  buffer.ReleaseBuffer(0);
  LONGLONG frame = 0;
  for (auto _ : state) {
    buffer.Format(TEXT("%s(%ld) CQZVFrameTable::Check:  ERROR video frame %I64d is invalid (0x%08lX)\n"),
                  TEXT("QZVShared/vid_jpeg"), LONG{412}, ++frame, DWORD{0x80004005u});
    benchmark::DoNotOptimize(buffer.Text());
  }
}
BENCHMARK(BM_QzStringFormatLine);

}  // namespace
