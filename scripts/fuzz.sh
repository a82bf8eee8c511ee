#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for the given number of seconds (default 60),
# starting from the kept corpus fuzz/corpus/<target>/ and the seeds, then merges what the run
# found into the kept corpus (minimised: only inputs that add coverage stay). Exits non-zero when
# any target finds a crash, leak, timeout, memory blow-up or sanitizer report, or when a
# process's memory grew during the run; the input that shows it lands in
# <build>/fuzz-artifacts/<target>/.
#   QZV_FUZZ_JOBS=N          processes per target (default 1), all targets run side by side
#   QZV_FUZZ_TARGETS="a b"   only these targets (names without fuzz_)
#   QZV_FUZZ_BUILD_DIR=DIR   build folder (default build-fuzz)
#   QZV_FUZZ_MERGE=0         leave fuzz/corpus/ as it is
#   QZV_FUZZ_KEEP_GOING=1    a target goes on after a finding (libFuzzer's fork mode, QZV_FUZZ_JOBS
#                            children, crashes, timeouts and OOMs written and passed over): every
#                            target runs its whole time and each finding lands in the artifacts
#   QZV_FUZZ_RSS_GROWTH_MB=N how far a process's RSS may grow over the second half of its run
#                            (default 256; the first half fills the sanitizer's quarantine)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${QZV_FUZZ_JOBS:-1}
build=${QZV_FUZZ_BUILD_DIR:-build-fuzz}
merge=${QZV_FUZZ_MERGE:-1}
growth=${QZV_FUZZ_RSS_GROWTH_MB:-256}
keep_going=${QZV_FUZZ_KEEP_GOING:-0}
# A single allocation above malloc_limit_mb is reported as "malloc(N)"; a slow leak reaches the
# RSS limit (or the growth check below) first, so the two show apart.
malloc_limit=1024
rss_limit=2048

bash scripts/deps.sh
bash scripts/deps.sh clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQZV_FUZZ=ON -DQZV_SANITIZE=ON -DQZV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

seeds=$build/fuzz-seeds
rm -rf "$seeds"
"$build/fuzz/fuzz_seeds" "$seeds"
# make --from's seeds: a few frames of MJPEG with PCM in the containers it is meant for, made
# with ffmpeg (one frame left out of one of them: a gap in the time stamps).
if [ -x "$build/fuzz/fuzz_make_from" ] && command -v ffmpeg >/dev/null; then
  media=$seeds/make_from
  mkdir -p "$media"
  make_media() {  # NAME PIXFMT AUDIOCODEC|none [video filter]
    local audio=(-f lavfi -i "sine=frequency=440:sample_rate=8000" -c:a "$3")
    [ "$3" = none ] && audio=()
    timeout 60 ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=16x16:rate=5" "${audio[@]}" -t 0.6 \
      ${4:+-vf "$4" -fps_mode passthrough} -c:v mjpeg -q:v 25 -pix_fmt "$2" "$media/$1"
  }
  make_media 420_s16.mkv yuvj420p pcm_s16le
  make_media 422_u8.avi yuvj422p pcm_u8
  make_media 444_s24.mov yuvj444p pcm_s24le
  make_media video_only.mkv yuvj420p none
  make_media gap_s32.mkv yuvj420p pcm_s32le "select=not(eq(n\,1))"
  # Audio that starts 0.4 s after the video (silence in front of it).
  timeout 60 ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=16x16:rate=5" -itsoffset 0.4 \
    -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 0.6 -map 0:v -map 1:a -c:v mjpeg -q:v 25 \
    -pix_fmt yuvj420p -c:a pcm_s16le "$media/late_audio.mkv"
fi

# The targets write their input to a file: a memory-backed folder keeps that cheap.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/qzvfuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
# Some inputs ask for huge tables on purpose: such an allocation must fail cleanly, not abort.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=()
for bin in "$build"/fuzz/fuzz_*; do
  name=$(basename "$bin")
  name=${name#fuzz_}
  # fuzz_seeds writes the seeds; fuzz_replay_* are the plain programs ctest replays inputs with.
  [ "$name" != seeds ] && [[ "$name" != replay_* ]] && [ -x "$bin" ] || continue
  if [ -n "${QZV_FUZZ_TARGETS:-}" ] && [[ " $QZV_FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  targets+=("$name")
done

# RSS in MB of libFuzzer's status lines ("#<runs> ... rss: 35Mb"): the first one at half the
# runs or later, and the last one.
rss_points() {
  grep -o -E '^#[0-9]+.*rss: [0-9]+Mb' "$1" | sed -E 's/^#([0-9]+).*rss: ([0-9]+)Mb/\1 \2/' |
    awk '{ n[NR] = $1; r[NR] = $2 } END { if (!NR) exit; for (i = 1; i <= NR; ++i) if (2 * n[i] >= n[NR]) break; print r[i], r[NR] }'
}

pids=()
logs=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  kept=fuzz/corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  mkdir -p "$corpus" "$kept" "$artifacts" "$build/fuzz-logs" "$seeds/$t"
  # The named regression inputs are read, never merged: they stay in fuzz/regressions/ as they are.
  regressions=
  [ -d "fuzz/regressions/$t" ] && regressions=fuzz/regressions/$t
  processes=$jobs
  fork=()
  if [ "$keep_going" = 1 ]; then
    processes=1
    fork=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  for ((j = 0; j < processes; j++)); do
    log=$build/fuzz-logs/$t-$j.log
    touch "$log.start"
    "$build/fuzz/fuzz_$t" "${fork[@]}" -dict=fuzz/qzv.dict -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=$rss_limit -malloc_limit_mb=$malloc_limit -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$kept" "$seeds/$t" $regressions >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
  done
done

failed=0
for i in "${!pids[@]}"; do
  log=${logs[$i]}
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "FAILED: $log"
    grep -m20 -E 'ERROR|invariant failed|under the fault|runtime error|SUMMARY|Test unit written|out-of-memory' "$log" || tail -20 "$log"
  elif grep -q -E 'runtime error|ERROR: (Address|Leak|Undefined)' "$log"; then
    failed=1
    echo "FAILED (sanitizer report): $log"
    grep -m20 -E 'runtime error|ERROR|SUMMARY' "$log"
  else
    read -r first last < <(rss_points "$log" || true) || true
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    # Fork mode prints no final stats: the runs of its last status line ("#N: cov: ...").
    [ -n "$runs" ] || runs=$(grep -o -E '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
    # Coverage (libFuzzer's "cov:", edges and counters) when the corpus was read and at the end.
    cov=$(grep -o -E 'cov: [0-9]+' "$log" | sed -n '1p;$p' | grep -o '[0-9]*' | paste -sd' ' | sed 's/ / -> /')
    found=$(find "$build/fuzz-artifacts/$(basename "$log" .log | sed 's/-[0-9]*$//')" -type f -newer "$log.start" 2>/dev/null | wc -l)
    if [ -n "$first" ] && [ -n "$last" ] && [ $((last - first)) -gt "$growth" ]; then
      failed=1
      echo "FAILED (memory grew from ${first} MB to ${last} MB): $log"
    elif [ "$found" -gt 0 ]; then
      failed=1
      echo "FAILED ($found findings in $build/fuzz-artifacts/, passed over): $(basename "$log" .log) $runs runs, cov ${cov:-?}"
    else
      echo "ok: $(basename "$log" .log) $runs runs, cov ${cov:-?}, rss ${first:-?} -> ${last:-?} MB"
    fi
  fi
done

# The kept corpus: a fresh minimal set covering the edges the kept inputs, this run's corpus and
# the seeds reach (edges only, not hit counts, and inputs cut at 1024 bytes: it stays small).
if [ "$merge" = 1 ]; then
  for t in "${targets[@]}"; do
    kept=fuzz/corpus/$t
    fresh=$build/fuzz-merge/$t
    rm -rf "$fresh"
    mkdir -p "$fresh"
    # A media file's first packets lie some way in: make --from's inputs keep 4 KB (the seeds,
    # whole, are made again by every run).
    max_len=1024
    [ "$t" = make_from ] && max_len=4096
    if "$build/fuzz/fuzz_$t" -merge=1 -use_counters=0 -max_len=$max_len -timeout=10 \
        -artifact_prefix="$build/fuzz-artifacts/$t/merge-" \
        -rss_limit_mb=$rss_limit -malloc_limit_mb=$malloc_limit \
        "$fresh" "$kept" "$build/fuzz-corpus/$t" "$seeds/$t" >"$build/fuzz-logs/$t-merge.log" 2>&1; then
      rm -rf "$kept"
      mv "$fresh" "$kept"
    else
      echo "merge failed, fuzz/corpus/$t left as it was: $build/fuzz-logs/$t-merge.log"
    fi
  done
  echo "kept corpus: $(du -s --apparent-size -k fuzz/corpus | cut -f1) KB in fuzz/corpus/"
fi

[ "$failed" -eq 0 ] && echo "fuzzing: ${#targets[@]} targets x $jobs for ${seconds}s, nothing found"
exit "$failed"
