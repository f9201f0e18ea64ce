#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time over a
# scratch copy of its seed corpus (the committed corpus is not changed). The
# targets are listed in fuzz/CMakeLists.txt; the build directory is shared
# with scripts/asan_tests.sh, so a library it has built is reused here.
#
#   fuzz/run.sh [seconds per target]      (default 60; FUZZ_SECONDS also works)
#
# Needs clang and libFuzzer (Debian: clang-14, libclang-rt-14-dev);
# fuzz/configure.sh installs them with apt-get when they are missing and the
# user may.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
seconds="${1:-${FUZZ_SECONDS:-60}}"
build="${FUZZ_BUILD_DIR:-$here/../build/fuzz}"

bash "$here/configure.sh" "$build"
ninja -C "$build" -j "${FUZZ_JOBS:-$(nproc)}" fuzz_targets >/dev/null
mkdir -p "$build/artifacts"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
targets="$(cat "$build/fuzz_targets.txt")"

# run_target NAME: runs one target over a scratch copy of its corpus; its
# output goes to $scratch/NAME.log, its exit status is libFuzzer's.
run_target() {
  local target="$1"
  mkdir -p "$scratch/$target"
  cp "$here/corpus/$target/"* "$scratch/$target/"
  # The compact reader holds at most 64 bytes per input byte: one
  # allocation beyond that for the longest input (4 MiB) is a fault.
  local extra=()
  if [ "$target" = compact_model ]; then extra=(-malloc_limit_mb=4); fi
  "$build/fuzz_$target" "$scratch/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 \
    "${extra[@]}" -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    >"$scratch/$target.log" 2>&1
}

# The targets run side by side, as many at once as there are CPUs; each is
# reported in list order once all have finished.
parallel="${FUZZ_JOBS:-$(nproc)}"
declare -A pid_of
running=0
for target in $targets; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  pid_of[$target]=$!
  running=$((running + 1))
done
failed=()
for target in $targets; do
  status=0
  wait "${pid_of[$target]}" || status=$?
  echo "== fuzz_$target for ${seconds}s"
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$scratch/$target.log" || true
  if [ "$status" -ne 0 ]; then failed+=("$target"); fi
done
# libFuzzer stops at the first fault (crash, leak, timeout or memory limit)
# with a non-zero status. The faults come last, in one part of the output.
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== fuzz_ faults: ${failed[*]}"
  for target in "${failed[@]}"; do
    tail -n 60 "$scratch/$target.log"
    echo "fuzz_$target found a fault; the input is in $build/artifacts"
  done
  exit 1
fi
