#!/usr/bin/env bash
# Installs what is missing, configures and builds into ${QZV_BUILD_DIR:-build}: everything, or
# only the targets named as arguments (and what they need).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${QZV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja ${QZV_CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
