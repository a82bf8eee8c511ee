#!/usr/bin/env bash
# Builds the reader and platform tests with ThreadSanitizer and runs the tests whose readers share
# a file info across threads, decoding ahead on worker threads, and the POSIX thread primitives;
# then qzv itself, looking at several files at once (--jobs).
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
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target tests_reader --target tests_platform \
  --target tests_codec
# Some tests ask for impossible allocations on purpose: they must fail cleanly, not abort.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1}
"$build/tests/tests_reader" --gtest_filter='SharedFileInfoTest.*:DecodeAheadTest.*' --gtest_brief=1
"$build/tests/tests_platform" --gtest_filter='ThreadsPosix.*' --gtest_brief=1
# One picture decoded in bands on threads the codec starts for the call.
"$build/tests/tests_codec" --gtest_filter='BandTest.*' --gtest_brief=1
# qzv looking at several files at once: threads that share the loaded plug-in and the host, each
# with its readers decoding ahead on workers of their own.
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target qzv
batch=$(mktemp -d)
trap 'rm -rf "$batch"' EXIT
for n in 1 2 3; do "$build/bin/qzv" make "$batch/$n.qzv" --frames 12 --size 160x120 >/dev/null; done
"$build/bin/qzv" make "$batch/torn.qzv" --frames 12 --torn 30000 >/dev/null
rc=0
"$build/bin/qzv" check --frames --jobs 4 --json-lines "$batch"/*.qzv >/dev/null || rc=$?
[ "$rc" -eq 3 ] || { echo "qzv check --jobs 4 under ThreadSanitizer: exit $rc (3 expected: one file is repairable)" >&2; exit 1; }
"$build/bin/qzv" info --jobs 4 "$batch"/*.qzv >/dev/null
echo "qzv check --frames --jobs 4 and info --jobs 4: no data race"
