#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them. Any report fails the run: undefined behaviour is not
# recovered from (-fno-sanitize-recover), and ASan stops at its first report.
#
# The tests are built by the sanitizer project in fuzz/ (clang), in the
# build directory that fuzz/run.sh uses too: the library is compiled once,
# with the sanitizers and libFuzzer's coverage instrumentation, for both the
# tests and the fuzz targets. The WebGPU device tests run here too, on the
# `wgpu` package's wgpu-native (not built with the sanitizers) found through
# the loader's search path.
#
# The test binary runs as a few gtest shards in parallel (one process each,
# not one process per test as under ctest, which would be far slower here).
#
# Usage: scripts/asan_tests.sh [--build-only] [build-dir]   (default: build/fuzz)
#   --build-only  builds everything of the sanitizer build (the tests and
#                 the fuzz targets) and runs nothing
#   ASAN_JOBS     parallel compile jobs and test shards (default: nproc)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_only=0
if [[ "${1:-}" == --build-only ]]; then
  build_only=1
  shift
fi
out="${1:-${FUZZ_BUILD_DIR:-$here/build/fuzz}}"
jobs="${ASAN_JOBS:-$(nproc)}"

bash "$here/fuzz/configure.sh" "$out"
if ((build_only)); then
  exec ninja -C "$out" -j "$jobs" velmarind_sanitized_tests fuzz_targets
fi
ninja -C "$out" -j "$jobs" velmarind_sanitized_tests

# The fork tests of the worker pool are left out: under ASan a child forked
# from the test process after other pool tests have started threads can
# hang (ChildWithoutTheHookMovesOnByItself runs into its 60 s limit when run
# after the other Parallel* tests). They keep running in the normal build
# under ctest, one process per test.
filter='-ParallelGenerationsFork.*'

# allocator_may_return_null: a request beyond what the allocator supports
# throws std::bad_alloc, as it does without the sanitizer, so the tests of
# allocation failures (fold lists of terabytes, hostile counts) run here too.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Leaks inside Mesa's Vulkan driver (not ours, not instrumented) are
# suppressed (scripts/lsan.supp); every other leak still fails.
export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
wgpu_dir="$(sed -n 's/^VELMARIND_WGPU_FOUND_DIR:INTERNAL=//p' "$out/CMakeCache.txt")"
if [[ -n "$wgpu_dir" ]]; then export LD_LIBRARY_PATH="$wgpu_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"; fi

# Each shard's whole output (its skipped tests with their reasons too) is
# in $out/shards/<i>.log.
logs="$out/shards"
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS="$jobs" GTEST_SHARD_INDEX="$i" \
    "$out/velmarind_sanitized_tests" --gtest_filter="$filter" >"$logs/$i.log" 2>&1 &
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
skipped=0
for i in "${!pids[@]}"; do
  p="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$logs/$i.log" | tail -n 1)"
  f="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$logs/$i.log" | tail -n 1)"
  s="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below.*/\1/p' "$logs/$i.log" | tail -n 1)"
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  skipped=$((skipped + ${s:-0}))
done
echo "asan+ubsan: $passed tests passed, $failed failed, $skipped skipped in $jobs shards"
exit "$status"
