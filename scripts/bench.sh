#!/usr/bin/env bash
# The side-by-side benchmarks: builds them in Release without the tests into
# ${QZV_BENCH_BUILD_DIR:-build-bench}, runs each pinned to one core (QZV_BENCH_CPU, default the
# last one) in QZV_BENCH_ROUNDS (default 5) rounds interleaved in random order, and prints one table
# of the ratios of the medians. The benchmarks make their own material: JPEG pictures of 1080 and
# 576 lines, 4:2:0 and 4:2:2, noisy and smooth (TurboJPEG), and captures of 10,000 to 1,000,000
# frames (about 3 GB in the temporary folder while they run). The plug-in's frame delivery runs on
# one core too; the readers on several threads run on QZV_BENCH_CPUS (default the last four cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++ libbenchmark-dev libturbojpeg0-dev libjpeg62-turbo-dev util-linux

build=${QZV_BENCH_BUILD_DIR:-build-bench}
cpu=${QZV_BENCH_CPU:-$(( $(nproc) - 1 ))}
rounds=${QZV_BENCH_ROUNDS:-5}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZV_BUILD_TESTS=OFF ${QZV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target bench_codec_decode bench_frametable >&2

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() {
  local name=$1
  shift
  echo "== bench_$name on cpu $cpu, $rounds rounds" >&2
  taskset -c "$cpu" "$build/bench/bench_$name" --benchmark_repetitions="$rounds" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_color=false "$@" >"$out/$name.txt"
}
run codec_decode
run frametable --benchmark_filter='Rebuild|Bare|ReadEntry|Sequential'

# ---- Frames through the plug-in, fields, YV12 to YUY2, readers on threads ----
cpus=${QZV_BENCH_CPUS:-$(( $(nproc) > 4 ? $(nproc) - 4 : 0 ))-$(( $(nproc) - 1 ))}
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target bench_plugin_frames bench_video_pixels >&2
cpu_saved=$cpu
cpu=$cpus
run plugin_frames --benchmark_filter='BM_Readers'
mv "$out/plugin_frames.txt" "$out/readers.txt"
cpu=$cpu_saved
run plugin_frames --benchmark_filter='BM_Bare|BM_Plugin'
run video_pixels --benchmark_filter='YV12ToYUY2/|I420ToYUY2'
# ---- end of the plug-in block ----

echo
echo "Ratios (medians of $rounds interleaved rounds, CPU time, one core):"
echo
echo "Frame rate through the codec module / TurboJPEG decoding the same pictures to planes"
grep '(goal' "$out/codec_decode.txt"
echo
echo "Frame table: time / yardstick, and time for ten times the frames"
grep '(goal' "$out/frametable.txt"

# ---- Frames through the plug-in, fields, YV12 to YUY2, readers on threads ----
echo
echo "Frame rate through the plug-in's exports / TurboJPEG decoding the same payloads to planes"
grep '(goal' "$out/plugin_frames.txt"
echo
echo "YV12 to YUY2 / libyuv"
grep '(goal' "$out/video_pixels.txt"
echo
echo "Readers on 1, 2 and 4 threads over one capture (cpus $cpus, wall clock)"
grep '(goal' "$out/readers.txt"
# ---- end of the plug-in block ----
if [ -n "${QZV_BENCH_KEEP_OUTPUT:-}" ]; then cp "$out"/*.txt "$QZV_BENCH_KEEP_OUTPUT"/; fi

# Decoding ahead and qzv export on 1, 2, 4 and 8 cores (pinned with taskset to cores
# QZV_BENCH_CPUS1, QZV_BENCH_CPUS2 ...; default from core 1 on, off cpu 0 where there are cores to
# spare): every walk (forward, reverse, +2, -2, random jumps) and the export, each against
# TurboJPEG x cores measured in the same run on the same cores.
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target bench_decode_ahead >&2
machine=$(getconf _NPROCESSORS_ONLN)
first=$(( machine > 8 ? 1 : 0 ))
echo
echo "Decoding ahead and export: frame rate / TurboJPEG x cores (wall clock, medians of $rounds rounds)"
for cores in 1 2 4 8; do
  [ "$machine" -ge $(( first + cores )) ] || continue
  var=QZV_BENCH_CPUS$cores
  cpus=${!var:-$first-$(( first + cores - 1 ))}
  echo "== bench_decode_ahead on cpus $cpus, $rounds rounds" >&2
  taskset -c "$cpus" "$build/bench/bench_decode_ahead" --benchmark_repetitions="$rounds" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_color=false >"$out/decode_ahead_$cores.txt"
  echo "on $cores core$([ "$cores" = 1 ] || echo s) (cpus $cpus):"
  sed -n '/^Decoding ahead on/,$p' "$out/decode_ahead_$cores.txt" | tail -n +2
done
if [ -n "${QZV_BENCH_KEEP_OUTPUT:-}" ]; then cp "$out"/decode_ahead_*.txt "$QZV_BENCH_KEEP_OUTPUT"/; fi

# One picture in bands (a random jump's latency): the codec module on 1, 2 and 4 threads, pinned
# to four cores (QZV_BENCH_CPUS4, default from core 1 on as above), each time / the time on one.
if [ "$machine" -ge $(( first + 4 )) ]; then
  cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target bench_band_decode >&2
  bandcpus=${QZV_BENCH_CPUS4:-$first-$(( first + 3 ))}
  echo "== bench_band_decode on cpus $bandcpus, $rounds rounds" >&2
  taskset -c "$bandcpus" "$build/bench/bench_band_decode" --benchmark_repetitions="$rounds" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_color=false >"$out/band_decode.txt"
  echo
  echo "One picture in bands (restart interval a row): latency on N threads / one (wall clock, cpus $bandcpus)"
  grep '(goal' "$out/band_decode.txt"
  if [ -n "${QZV_BENCH_KEEP_OUTPUT:-}" ]; then cp "$out"/band_decode.txt "$QZV_BENCH_KEEP_OUTPUT"/; fi
fi

# ---- MLT producer against MLT's avformat producer (scripts/bench-mlt.sh) ----
QZV_BENCH_BUILD_DIR=$build QZV_BENCH_CPU=$cpu QZV_BENCH_CPUS=$cpus QZV_BENCH_ROUNDS=$rounds bash scripts/bench-mlt.sh

# ---- qzv check --frames against ffmpeg decoding the remuxed MKV (scripts/bench-check.sh) ----
QZV_BENCH_BUILD_DIR=$build QZV_BENCH_CPU=$cpu QZV_BENCH_CPUS=$cpus QZV_BENCH_ROUNDS=$rounds bash scripts/bench-check.sh
