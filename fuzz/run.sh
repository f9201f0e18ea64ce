#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time over a
# scratch copy of its seed corpus (the committed corpus is not changed). The
# targets are listed in fuzz/CMakeLists.txt; the build directory is shared
# with scripts/asan_tests.sh, so a library it has built is reused here.
#
#   fuzz/run.sh [seconds per target]      (default 60; FUZZ_SECONDS also works)
#
# Needs clang and libFuzzer (Debian: clang-14, libclang-rt-14-dev); installs
# them with apt-get when they are missing and the user may.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
seconds="${1:-${FUZZ_SECONDS:-60}}"
build="${FUZZ_BUILD_DIR:-$here/../build/fuzz}"

cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$cxx" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev >/dev/null
    cxx="$(command -v clang++-14)"
  else
    echo "fuzz: clang++ is not installed" >&2
    exit 1
  fi
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
ninja -C "$build" -j "${FUZZ_JOBS:-$(nproc)}" fuzz_targets >/dev/null
mkdir -p "$build/artifacts"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
targets="$(cat "$build/fuzz_targets.txt")"
for target in $targets; do
  mkdir -p "$scratch/$target"
  cp "$here/corpus/$target/"* "$scratch/$target/"
  echo "== fuzz_$target for ${seconds}s"
  status=0
  # The compact reader holds at most 64 bytes per input byte: one
  # allocation beyond that for the longest input (4 MiB) is a fault.
  extra=()
  if [ "$target" = compact_model ]; then extra=(-malloc_limit_mb=4); fi
  "$build/fuzz_$target" "$scratch/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 \
    "${extra[@]}" -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$scratch/$target.log" 2>&1 || status=$?
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$scratch/$target.log" || true
  if [ "$status" -ne 0 ]; then
    # libFuzzer stops at the first fault (crash, leak, timeout or memory
    # limit) with a non-zero status.
    tail -n 60 "$scratch/$target.log" >&2
    echo "fuzz_$target found a fault; the input is in $build/artifacts" >&2
    exit 1
  fi
done
