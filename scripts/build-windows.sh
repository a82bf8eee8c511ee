#!/usr/bin/env bash
# The Windows build without its tests: installs what is missing, builds the libraries of
# scripts/win-thirdparty.sh once, configures with the mingw-w64 toolchain and builds into
# ${QZV_WIN_BUILD_DIR:-build-win}. scripts/test-windows.sh and scripts/release.sh start with it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev clang

build=${QZV_WIN_BUILD_DIR:-build-win}
# libjpeg-turbo, libpng and FFmpeg for Windows, built once from Debian's sources into the build folder.
bash scripts/win-thirdparty.sh "$build/thirdparty/prefix"
# With a Linux build beside it (scripts/test.sh), one test compares qzv.exe's results with it.
linux_bin=${QZV_BUILD_DIR:-build}/bin
if [ -x "$linux_bin/qzv" ]; then linux_bin=$(cd "$linux_bin" && pwd); else linux_bin=""; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
      -DQZV_THIRDPARTY_PREFIX="$(cd "$build/thirdparty/prefix" && pwd)" -DQZV_LINUX_BIN_DIR="$linux_bin" \
      ${QZV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
