#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz and runs each one for the given number of seconds
# (default 60). Exits non-zero when any target finds a crash, leak, timeout, memory blow-up or
# sanitizer report; the input that shows it lands in build-fuzz/fuzz-artifacts/<target>/.
#   QZV_FUZZ_JOBS=N  processes per target (default 1), all targets run side by side
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${QZV_FUZZ_JOBS:-1}

bash scripts/deps.sh
bash scripts/deps.sh clang libclang-rt-14-dev

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQZV_FUZZ=ON -DQZV_SANITIZE=ON -DQZV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all --parallel "$(nproc)"

seeds=$build/fuzz-seeds
rm -rf "$seeds"
"$build/fuzz/fuzz_seeds" "$seeds"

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
  [ "$name" = fuzz_seeds ] || [ ! -x "$bin" ] || targets+=("${name#fuzz_}")
done

pids=()
logs=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  mkdir -p "$corpus" "$artifacts" "$build/fuzz-logs"
  for ((j = 0; j < jobs; j++)); do
    log=$build/fuzz-logs/$t-$j.log
    "$build/fuzz/fuzz_$t" -dict=fuzz/qzv.dict -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds/$t" >"$log" 2>&1 &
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
    grep -m20 -E 'ERROR|invariant failed|runtime error|SUMMARY|Test unit written' "$log" || tail -20 "$log"
  elif grep -q -E 'runtime error|ERROR: (Address|Leak|Undefined)' "$log"; then
    failed=1
    echo "FAILED (sanitizer report): $log"
    grep -m20 -E 'runtime error|ERROR|SUMMARY' "$log"
  else
    echo "ok: $(basename "$log" .log) $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs"
  fi
done
[ "$failed" -eq 0 ] && echo "fuzzing: ${#targets[@]} targets x $jobs for ${seconds}s, nothing found"
exit "$failed"
