#!/usr/bin/env bash
# Builds the reader and platform tests with ThreadSanitizer and runs the tests whose readers share
# a file info across threads, decoding ahead on worker threads, and the POSIX thread primitives.
# Called by scripts/test-sanitize.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${QZV_TSAN_BUILD_DIR:-build-tsan}
flags="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZV_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target tests_reader --target tests_platform
# Some tests ask for impossible allocations on purpose: they must fail cleanly, not abort.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1}
"$build/tests/tests_reader" --gtest_filter='SharedFileInfoTest.*:DecodeAheadTest.*' --gtest_brief=1
"$build/tests/tests_platform" --gtest_filter='ThreadsPosix.*' --gtest_brief=1
