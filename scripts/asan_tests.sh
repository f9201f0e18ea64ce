#!/usr/bin/env bash
# Builds the library and its C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own and runs the
# tests. Any report fails the run: undefined behaviour is not recovered from
# (-fno-sanitize-recover), and ASan stops at its first report.
#
# The test binary runs as a few gtest shards in parallel (one process each,
# not one process per test as under ctest, which would be far slower here).
#
# Usage: scripts/asan_tests.sh [build-dir]   (default: build/asan)
#   ASAN_JOBS   parallel compile jobs and test shards (default: nproc)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/build/asan}"
jobs="${ASAN_JOBS:-$(nproc)}"

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVELMARIND_BUILD_EXTENSION=OFF -DVELMARIND_BUILD_TESTS=ON >/dev/null
ninja -C "$out" -j "$jobs" velmarind_tests

# The fork tests of the worker pool are left out: under ASan a child forked
# from the test process after other pool tests have started threads can
# hang (ChildWithoutTheHookMovesOnByItself runs into its 60 s limit when run
# after the other Parallel* tests). They keep running in the normal build
# under ctest, one process per test.
filter='-ParallelGenerationsFork.*'

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

logs="$out/shards"
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS="$jobs" GTEST_SHARD_INDEX="$i" \
    "$out/velmarind_tests" --gtest_filter="$filter" --gtest_brief=1 >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "asan: shard $i failed:" >&2
    # The sanitizer report, or the failing tests.
    grep -n -A 40 -E "ERROR: (Address|Leak)Sanitizer|runtime error:|\[  FAILED  \]" "$logs/$i.log" | head -n 120 >&2 || tail -n 60 "$logs/$i.log" >&2
  fi
done
passed=0
failed=0
for i in "${!pids[@]}"; do
  p="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$logs/$i.log" | tail -n 1)"
  f="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$logs/$i.log" | tail -n 1)"
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
done
echo "asan+ubsan: $passed tests passed, $failed failed in $jobs shards"
exit "$status"
