#!/usr/bin/env bash
# Builds the thread pool and its C++ tests with ThreadSanitizer in a build
# directory of their own and runs them. Tests that fork are left out
# (ThreadSanitizer does not support starting threads in the child of a
# multi-threaded process).
#
# Usage: scripts/tsan_pool.sh [build-dir]   (default: build/tsan-pool)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/build/tsan-pool}"
mkdir -p "$out"

cxx="${CXX:-g++}"
flags=(-std=c++20 -O1 -g -fsanitize=thread -fno-omit-frame-pointer -Wall -Wextra -ffp-contract=off
       -I"$here/src" -I"$here/tests/cpp")
# VELMARIND_WERROR=ON (scripts/test.sh): warnings are errors, as in the
# other builds.
if [[ "${VELMARIND_WERROR:-OFF}" == ON ]]; then flags+=(-Werror); fi
sources=("$here"/src/parallel/*.cpp "$here"/src/error/*.cpp "$here"/tests/cpp/test_parallel_*.cpp)

objects=()
pids=()
for src in "${sources[@]}"; do
  obj="$out/$(echo "${src#"$here"/}" | tr '/' '_').o"
  objects+=("$obj")
  if [[ ! -f "$obj" || "$src" -nt "$obj" || -n "$(find "$here/src/parallel" "$here/src/error" "$here/tests/cpp" -name '*.h' -newer "$obj" -print -quit)" ]]; then
    "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

"$cxx" -fsanitize=thread -o "$out/parallel_tests" "${objects[@]}" -lgtest -lgtest_main -pthread

# halt_on_error: the first report fails the run.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$out/parallel_tests" --gtest_filter='Parallel*:-ParallelGenerationsFork.*'
