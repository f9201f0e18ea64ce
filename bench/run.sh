#!/usr/bin/env bash
# Runs every benchmark on this machine in one go: the C++ benchmarks, then
# the race against XGBoost and LightGBM (bench/race.py), and prints one table.
#
#   bench/run.sh --quick    # under 10 minutes on 2 cores (scaled-down race)
#   bench/run.sh --full     # every benchmark at its recorded size, the whole race
#
# Quick mode runs the C++ benchmarks that take a size at a fraction of it
# (quick_args below) and the race on a tenth of the full rows (bench/race.py).
# "All threads" is the number of CPUs this process may run on (its affinity
# mask), so `taskset -c 4,5 bench/run.sh --quick` measures a 2-core machine.
#
# Environment: VENV (default: the project venv .venv, created if missing),
# BUILD_DIR (default build/bench; the package is built in BUILD_DIR/package),
# JOBS (default: the available CPUs, at most 4), RACE_ARGS (extra arguments of
# bench/race.py, e.g. "--repeat 5" or "--allow-load"; the race refuses to run
# on a machine whose load average exceeds a quarter of its CPUs).
set -euo pipefail

mode=quick
case "${1:-}" in
  --quick|"") mode=quick ;;
  --full) mode=full ;;
  *) echo "usage: $0 [--quick|--full]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
venv="${VENV:-$root/.venv}"
build="${BUILD_DIR:-$root/build/bench}"
cpus=$(nproc)  # honours the affinity mask
jobs="${JOBS:-$(( cpus < 4 ? cpus : 4 ))}"
log_dir="$build/logs"
started=$(date +%s)

say() { printf '\n== %s (at %ss)\n' "$*" "$(( $(date +%s) - started ))"; }
# Runs a build step quietly; on failure shows the end of its output.
quiet() {
  local out="$1"; shift
  if ! "$@" >"$out" 2>&1; then
    tail -n 40 "$out" >&2
    echo "failed: $* (whole output in $out)" >&2
    exit 1
  fi
}
mkdir -p "$log_dir"

say "environment ($mode mode, $cpus CPUs available)"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q numpy scikit-build-core cmake ninja
fi
py="$venv/bin/python"
# Benchmark peers only: the library never depends on them.
"$py" -c 'import xgboost' 2>/dev/null || "$venv/bin/pip" install -q xgboost-cpu
"$py" -c 'import lightgbm' 2>/dev/null || "$venv/bin/pip" install -q lightgbm
"$py" -c 'import numpy, xgboost, lightgbm, sys; print("python", sys.version.split()[0], "numpy", numpy.__version__, "xgboost", xgboost.__version__, "lightgbm", lightgbm.__version__)'

build_started=$(date +%s)
say "building the package into $venv"
# A build directory of our own keeps reruns incremental and leaves the
# default one (build/<wheel tag>) to whoever installs into the project venv.
quiet "$log_dir/package-build.txt" env CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  "$venv/bin/pip" install -q --no-build-isolation -C build-dir="$build/package" .
"$py" -c 'import velmarind; print("velmarind", velmarind.__version__, velmarind.__file__)'

say "building the C++ benchmarks in $build"
quiet "$log_dir/bench-configure.txt" env PATH="$venv/bin:$PATH" cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DVELMARIND_BUILD_BENCH=ON -DVELMARIND_BUILD_TESTS=OFF -DPython_EXECUTABLE="$py"
quiet "$log_dir/bench-build.txt" env PATH="$venv/bin:$PATH" ninja -C "$build" -j"$jobs"
build_secs=$(( $(date +%s) - build_started ))

# Every bench/*.cpp builds to one executable; quick mode passes smaller
# sizes to those that take them and runs the others as they are.
quick_args() {
  case "$1" in
    json_parse) echo 20 ;;          # MB of JSON (default 100)
    tree_split_scan) echo 500 ;;    # features (default 2000)
    train_boost) echo 0.1 ;;        # row scale (default 1: 500,000 / 200,000 rows)
    diffusion_fit) echo 0.2 ;;      # row scale (default 1: 10,000 rows)
    predict_throughput) echo 0.1 ;; # row scale (default 1: 1,000,000 batch rows)
    wgpu_hist) echo "20 50000" ;;   # rounds and training rows (default 100, 200,000)
    online_update) echo 0.1 ;;      # row scale (default 1: 1,000,000 rows)
    *) echo "" ;;
  esac
}
benches=()
for src in "$root"/bench/*.cpp; do
  name=$(basename "$src" .cpp)
  if [ "$mode" = quick ]; then benches+=("$name|$(quick_args "$name")"); else benches+=("$name|"); fi
done
summary=()
say "C++ benchmarks"
for entry in "${benches[@]}"; do
  IFS='|' read -r name args <<<"$entry"
  exe="$build/$name"
  [ -x "$exe" ] || { summary+=("$name|missing|-|"); continue; }
  t0=$(date +%s.%N)
  # A benchmark with a driver script of its name (bench/<name>.py) is run
  # through it: the driver prepares its inputs (e.g. peer-written models).
  if [ -f "$root/bench/$name.py" ]; then
    cmd=("$py" "$root/bench/$name.py" "$exe")
    args="via bench/$name.py"
  else
    # shellcheck disable=SC2206
    cmd=("$exe" $args)
  fi
  if "${cmd[@]}" >"$log_dir/$name.txt" 2>&1; then status=ok; else status="failed($?)"; fi
  t1=$(date +%s.%N)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  printf '%-20s %-10s %6ss  args: %s\n' "$name" "$status" "$secs" "${args:-default}"
  sed 's/^/    /' "$log_dir/$name.txt"
  summary+=("$name|$status|$secs|${args:-default}")
done

say "race against XGBoost and LightGBM"
race_started=$(date +%s)
# shellcheck disable=SC2086  # RACE_ARGS holds several words
"$py" "$root/bench/race.py" "--$mode" --json "$log_dir/race-$mode.json" ${RACE_ARGS:-} | tee "$log_dir/race-$mode.txt" \
  || echo "the race did not report (see above)"
race_secs=$(( $(date +%s) - race_started ))

say "C++ benchmark summary (full outputs above and in $log_dir)"
printf '%-20s | %-10s | %8s | %s\n' benchmark status seconds arguments
printf '%s\n' "---------------------+------------+----------+----------"
for row in "${summary[@]}"; do
  IFS='|' read -r name status secs args <<<"$row"
  printf '%-20s | %-10s | %8s | %s\n' "$name" "$status" "$secs" "$args"
done
echo
echo "builds (package and benchmarks): ${build_secs}s, race: ${race_secs}s"
echo "total wall time: $(( $(date +%s) - started ))s"
