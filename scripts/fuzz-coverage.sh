#!/usr/bin/env bash
# What the fuzz corpora reach of the product: builds the fuzz targets as plain programs with
# clang's source coverage (build-cov, or QZV_COVERAGE_BUILD_DIR; 96-byte windows as in the fuzz
# build), runs each one over its kept corpus fuzz/corpus/<target>/, its regression inputs
# fuzz/regressions/<target>/ and the seeds (build-fuzz/fuzz-seeds/<target>/, or
# QZV_COVERAGE_SEEDS; scripts/fuzz.sh writes them), and prints llvm-cov's report of the product
# folders: per folder and in all, regions, functions and lines covered. The merged profile and
# the whole report are left in <build>/coverage/.
#   QZV_COVERAGE_CORPUS=DIR  corpus folders DIR/<target>/ instead of fuzz/corpus
#   QZV_COVERAGE_FILES=1     also list every file of the product folders with its figures
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QZV_COVERAGE_BUILD_DIR:-build-cov}
seeds=${QZV_COVERAGE_SEEDS:-build-fuzz/fuzz-seeds}
corpus=${QZV_COVERAGE_CORPUS:-fuzz/corpus}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
product="QZVShared reader video host dll format platform codec toolkit"

bash scripts/deps.sh
bash scripts/deps.sh clang llvm
flags="-fprofile-instr-generate -fcoverage-mapping -DQZV_FUZZ_WINDOW=96"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQZV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate" "-DCMAKE_MODULE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
programs=()
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  [ "$name" = fuzz_seeds ] && continue
  programs+=("fuzz_replay_${name#fuzz_}")
done
# Targets this machine cannot build (no libavformat, no TurboJPEG) are left out by CMake.
available=()
for p in "${programs[@]}"; do
  if ninja -C "$build" -t query "fuzz/$p" >/dev/null 2>&1; then available+=("$p"); fi
done
cmake --build "$build" --parallel "$jobs" --target "${available[@]}"

out=$build/coverage
rm -rf "$out"
mkdir -p "$out/raw"
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/qzvcov-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=allocator_may_return_null=1
objects=()
for p in "${available[@]}"; do
  t=${p#fuzz_replay_}
  dirs=()
  for d in "$corpus/$t" "fuzz/regressions/$t" "$seeds/$t"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  objects+=("$build/fuzz/$p")
  [ ${#dirs[@]} -gt 0 ] || continue
  n=$(find "${dirs[@]}" -maxdepth 1 -type f | wc -l)
  # One process for all inputs; should one stop the program (a finding the corpus still holds),
  # each input is run on its own so that the others still count.
  if ! LLVM_PROFILE_FILE="$out/raw/$t.profraw" timeout 1800 "$build/fuzz/$p" "${dirs[@]}" >"$out/$t.log" 2>&1; then
    echo "$t: an input stops the program ($out/$t.log); each input on its own"
    rm -f "$out/raw/$t.profraw"
    k=0
    while IFS= read -r f; do
      LLVM_PROFILE_FILE="$out/raw/$t-$k.profraw" timeout 60 "$build/fuzz/$p" "$f" >/dev/null 2>&1 || echo "  stops on $f"
      k=$((k + 1))
    done < <(find "${dirs[@]}" -maxdepth 1 -type f | sort)
  fi
  echo "$t: $n inputs"
done
llvm-profdata merge -sparse -o "$out/merged.profdata" "$out"/raw/*.profraw
rm -rf "$out/raw"
args=()
for o in "${objects[@]:1}"; do args+=(-object "$o"); done
paths=()
for f in $product; do paths+=("$PWD/$f/"); done
llvm-cov report "${objects[0]}" "${args[@]}" -instr-profile="$out/merged.profdata" "${paths[@]}" >"$out/report.txt"
[ "${QZV_COVERAGE_FILES:-0}" = 1 ] && cat "$out/report.txt"
# Per folder: sums of llvm-cov's per-file columns (regions, missed, cover, functions, missed, ...).
awk -v root="$PWD/" -v product="$product" '
  BEGIN { n = split(product, names, " "); for (i = 1; i <= n; ++i) order[i] = names[i] }
  $1 ~ /^\// || ($1 !~ /^(Filename|TOTAL|-)/ && NF >= 13) {
    file = $1; sub(root, "", file); split(file, parts, "/"); d = parts[1]
    r[d] += $2; rm[d] += $3; f[d] += $5; fm[d] += $6; l[d] += $8; lm[d] += $9
  }
  $1 == "TOTAL" { tr = $2; trm = $3; tf = $5; tfm = $6; tl = $8; tlm = $9 }
  function pct(a, m) { return a ? sprintf("%5.1f %%", 100 * (a - m) / a) : "    -  " }
  END {
    printf "%-10s %16s %16s %16s\n", "folder", "regions", "functions", "lines"
    for (i = 1; i <= n; ++i) { d = order[i]; if (!(d in r)) continue
      printf "%-10s %7s %8s %7s %8s %7s %8s\n", d, pct(r[d], rm[d]), "(" r[d] ")", pct(f[d], fm[d]), "(" f[d] ")", pct(l[d], lm[d]), "(" l[d] ")" }
    printf "%-10s %7s %8s %7s %8s %7s %8s\n", "all", pct(tr, trm), "(" tr ")", pct(tf, tfm), "(" tf ")", pct(tl, tlm), "(" tl ")"
  }' "$out/report.txt"
echo "report: $out/report.txt; functions never run: llvm-cov report -show-functions ... (see docs/fuzzing.md)"
