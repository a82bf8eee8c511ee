#!/usr/bin/env bash
# The Windows build: cross-compiles with mingw-w64 into ${QZV_WIN_BUILD_DIR:-build-win} and runs
# every test under Wine, in a Wine prefix of its own inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev clang

build=${QZV_WIN_BUILD_DIR:-build-win}
# libjpeg-turbo and libpng for Windows, built once from Debian's sources into the build folder.
bash scripts/win-thirdparty.sh "$build/thirdparty/prefix"
# With a Linux build beside it (scripts/test.sh), one test compares qzv.exe's results with it.
linux_bin=${QZV_BUILD_DIR:-build}/bin
if [ -x "$linux_bin/qzv" ]; then linux_bin=$(cd "$linux_bin" && pwd); else linux_bin=""; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
      -DQZV_THIRDPARTY_PREFIX="$(cd "$build/thirdparty/prefix" && pwd)" -DQZV_LINUX_BIN_DIR="$linux_bin" \
      ${QZV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

export WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
# One persistent wine server for the whole run, with the prefix's background services started
# here: started by a test, they would inherit its output pipe and hold it open until the server
# ends, which CTest takes for a test that never finishes.
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1 || true
# Under Wine a test process now and then fails to start (cmd.exe "can't recognize" the program)
# or dies in Wine's own loader as it exits ("Inconsistency detected by ld.so: dl-fini.c") after
# every test in it passed. A test that fails runs once more: a fault that shows every time still
# fails the run (races are looked for by the ThreadSanitizer run on Linux).
ctest --test-dir "$build" --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --repeat until-pass:2
