#!/usr/bin/env bash
# The Windows build: cross-compiles with mingw-w64 into ${QZV_WIN_BUILD_DIR:-build-win} and runs
# every test under Wine, in a Wine prefix of its own inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-windows.sh
build=${QZV_WIN_BUILD_DIR:-build-win}

source scripts/wine-session.sh "$build"
# Under Wine a test process now and then fails to start (cmd.exe "can't recognize" the program)
# or dies in Wine's own loader as it exits ("Inconsistency detected by ld.so: dl-fini.c") after
# every test in it passed. A test that fails runs once more: a fault that shows every time still
# fails the run (races are looked for by the ThreadSanitizer run on Linux).
ctest --test-dir "$build" --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}" --repeat until-pass:2
