#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the layer order
# check, the C++ tests under ctest, the worker pool under ThreadSanitizer,
# the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# fuzz targets for a bounded time, the Python tests under pytest against the
# development build, and a packaging check: a wheel built as `pip install .`
# builds it, installed into a fresh venv, with and without the `wgpu`
# package (scripts/packaging_check.sh).
#
# Each suite writes its output to build/logs/<suite>.log; the terminal gets
# a line as each suite starts (with its rough duration), the builds' progress
# at every tenth of their steps, a line as each suite ends, the failing part
# of a log when a suite fails, and a summary at the end: the counts of every
# suite, the skipped tests and each distinct reason they gave. The exit
# status is non-zero when any suite failed. With CI=true, a test skipped for
# want of something the project's set-up provides (scripts/skips.py lists
# the reasons a machine may lack) fails the run.
#
# Compiler warnings are errors here (VELMARIND_WERROR) in every build of
# the project's sources.
#
#   VELMARIND_VENV          the venv to use (default: .venv)
#   VELMARIND_FUZZ_SECONDS  seconds per fuzz target (default: 15)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh || exit 1
venv="${VELMARIND_VENV:-$here/.venv}"
py="$venv/bin/python"
jobs="$(nproc)"
# ccache (when installed; CMakeLists.txt and fuzz/CMakeLists.txt use it)
# names sources relative to the tree, so the packaging build below hits the
# objects of build/dev (the compiler launchers of both CMake projects set
# the same; the exports keep any other ccache use here alike).
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
# Read by the scripts of the other builds; the packaging build gets it too,
# so that its objects are build/dev's.
export VELMARIND_WERROR=ON
logs="$here/build/logs"
mkdir -p "$logs"

summary=()  # one line per suite
failed=0    # suites that failed
started=$SECONDS

# begin NAME ESTIMATE: says that a suite starts and about how long it takes.
begin() {
  echo "-- $1: starting (about $2)"
}

# note NAME TEXT: records and prints the summary line of a suite.
note() {
  local line
  line="$(printf '%-16s %s' "$1:" "$2")"
  summary+=("$line")
  echo "$line"
}

# fail NAME TEXT LOG FILTER...: records a failed suite and shows the failing
# part of its log (what FILTER prints from it, or else its last lines).
fail() {
  local name="$1" text="$2" log="$3"
  shift 3
  failed=$((failed + 1))
  echo "---- $name failed; the failing part of $log:" >&2
  local part
  part="$("$@" <"$log" 2>/dev/null | head -n 200)"
  if [[ -z "$part" ]]; then part="$(tail -n 80 "$log")"; fi
  printf '%s\n' "$part" >&2
  echo "---- end of $name" >&2
  note "$name" "FAILED: $text (full log: ${log#"$here"/})"
}

# gtest_counts LOG: "N passed, N failed" from gtest's closing lines.
gtest_counts() {
  local p f
  p="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$1" | tail -n 1)"
  f="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$1" | tail -n 1)"
  echo "${p:-0} passed, ${f:-0} failed"
}

# ---------------------------------------------------------------- layer order
if [[ -f scripts/check_layers.py ]]; then
  log="$logs/layers.log"
  if python3 scripts/check_layers.py >"$log" 2>&1; then
    note "layer order" "ok"
  else
    fail "layer order" "an include breaks the layer order" "$log" cat
  fi
else
  note "layer order" "skipped (no scripts/check_layers.py)"
fi

# ---------------------------------------------------------------- build
begin "build" "8 min on 2 cores, 3 on 8 with an empty compiler cache; seconds with a warm one"
log="$logs/build.log"
built=0
t=$SECONDS
if { cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=Release -DVELMARIND_WERROR=ON &&
     ninja -C build/dev; } 2>&1 | bash scripts/progress.sh build "$log"; then
  built=1
  note "build" "ok in $((SECONDS - t)) s (build/dev)"
else
  fail "build" "build/dev does not build" "$log" sed -n '/^FAILED: /,$p;/CMake Error/,$p'
fi

# ---------------------------------------------------------------- ctest
ctest_passed=0 ctest_failed=0 ctest_skipped=0
if ((built)); then
  begin "ctest" "1 min on 2 cores, 20 s on 8"
  log="$logs/ctest.log"
  t=$SECONDS
  ctest --test-dir build/dev --output-on-failure --no-tests=error -j "$jobs" >"$log" 2>&1
  status=$?
  # "100% tests passed out of 466" (ctest 4) or "99% tests passed,
  # 1 tests failed out of 466"; skipped tests count as passed there and are
  # listed after "The following tests did not run:".
  total="$(sed -n 's/.*% tests passed\(, \([0-9]*\) tests\{0,1\} failed\)\{0,1\} out of \([0-9]*\).*/\2 \3/p' "$log" | tail -n 1)"
  if [[ -n "$total" ]]; then
    ctest_failed="${total% *}"
    ctest_failed="${ctest_failed:-0}"
    ctest_skipped="$(grep -c '(Skipped)$' "$log")"
    ctest_passed=$((${total##* } - ctest_failed - ctest_skipped))
  fi
  counts="$ctest_passed passed, $ctest_failed failed, $ctest_skipped skipped in $((SECONDS - t)) s"
  if ((status == 0 && ctest_passed > 0)); then
    note "ctest" "$counts"
  else
    # The output of each failed test runs from its status line to the
    # next test's line; then ctest's list of the failed tests.
    fail "ctest" "$counts" "$log" awk '
      /Test +#[0-9]+: .*(\*\*\*|Not Run|Failed|Exception|Timeout)/ { show = 1 }
      /^ +Start +[0-9]+:/ || /Test +#[0-9]+: .* Passed/ { show = 0 }
      /The following tests FAILED|No tests were found/ { show = 1 }
      show'
  fi
else
  note "ctest" "not run (no build)"
fi

# ---------------------------------------------------------------- TSan
begin "pool under TSan" "1 min on 2 cores, 30 s on 8"
log="$logs/tsan-pool.log"
t=$SECONDS
if bash scripts/tsan_pool.sh build/tsan-pool >"$log" 2>&1; then
  note "pool under TSan" "$(gtest_counts "$log") in $((SECONDS - t)) s"
else
  fail "pool under TSan" "$(gtest_counts "$log")" "$log" \
    sed -n '/WARNING: ThreadSanitizer\|ERROR: ThreadSanitizer/,/^SUMMARY/p;/^\[  FAILED  \]/p;/error:/p'
fi

# ---------------------------------------------------------------- ASan/UBSan
# The sanitizer build (the library, the tests and the fuzz targets, with
# clang) first, with its progress; then the tests, and the fuzz targets
# below, run on what it built.
begin "sanitizer build" "9 min on 2 cores, 3 on 8 with an empty compiler cache"
log="$logs/asan-build.log"
t=$SECONDS
sanitized=0
if bash scripts/asan_tests.sh --build-only build/fuzz 2>&1 | bash scripts/progress.sh "sanitizer build" "$log"; then
  sanitized=1
  note "sanitizer build" "ok in $((SECONDS - t)) s (build/fuzz)"
else
  fail "sanitizer build" "build/fuzz does not build" "$log" sed -n '/^FAILED: /,$p;/CMake Error/,$p'
fi
if ((sanitized)); then
  begin "ASan/UBSan" "3 min on 2 cores, 1 on 8"
  log="$logs/asan.log"
  t=$SECONDS
  if bash scripts/asan_tests.sh build/fuzz >"$log" 2>&1; then
    note "ASan/UBSan" "$(grep '^asan+ubsan:' "$log" | sed 's/^asan+ubsan: //') in $((SECONDS - t)) s"
  else
    # asan_tests.sh prints the sanitizer reports and failed tests of its
    # shards itself.
    counts="$(grep '^asan+ubsan:' "$log" | sed 's/^asan+ubsan: //')"
    fail "ASan/UBSan" "${counts:-the tests did not run}" "$log" sed -n '/^asan: shard/,$p;/^FAILED: /,$p'
  fi

  begin "fuzz" "2 min on 2 cores, 30 s on 8"
  log="$logs/fuzz.log"
  seconds="${VELMARIND_FUZZ_SECONDS:-15}"
  t=$SECONDS
  if FUZZ_BUILD_DIR="$here/build/fuzz" bash fuzz/run.sh "$seconds" >"$log" 2>&1; then
    note "fuzz" "$(grep -c '^== fuzz_' "$log") targets run for ${seconds} s each, no fault"
  else
    fail "fuzz" "a fuzz target found a fault or did not build" "$log" \
      awk '/^== fuzz_/ { part = "" } { part = part $0 "\n" } END { printf "%s", part }'
  fi
else
  note "ASan/UBSan" "not run (no sanitizer build)"
  note "fuzz" "not run (no sanitizer build)"
fi

# ---------------------------------------------------------------- pytest
py_passed=0 py_failed=0 py_skipped=0
if ((built)); then
  begin "pytest" "2 min on 2 cores, 1 on 8"
  log="$logs/pytest.log"
  t=$SECONDS
  # -rs: each skipped test's reason, for the summary.
  PYTHONPATH="$here/build/dev/python" "$py" -m pytest tests/python -q -rs -p no:cacheprovider >"$log" 2>&1
  status=$?
  last="$(grep -E '(passed|failed|error|no tests ran).* in [0-9.]+s' "$log" | tail -n 1)"
  count() { sed -n "s/.*[^0-9]\([0-9][0-9]*\) $1.*/\1/p" <<<" $last" | head -n 1; }
  py_passed="$(count passed)"; py_passed="${py_passed:-0}"
  py_failed="$(count failed)"; py_failed="${py_failed:-0}"
  py_skipped="$(count skipped)"; py_skipped="${py_skipped:-0}"
  errors="$(count error)"
  py_failed=$((py_failed + ${errors:-0}))
  counts="$py_passed passed, $py_failed failed, $py_skipped skipped in $((SECONDS - t)) s"
  if ((status == 0)); then
    note "pytest" "$counts"
  elif ((status == 5)); then
    # pytest's 5: it collected no test, which for this tree means the
    # tests were not found.
    fail "pytest" "no tests collected" "$log" cat
  else
    fail "pytest" "$counts" "$log" sed -n '/^=* \(FAILURES\|ERRORS\) =*$/,$p'
  fi
else
  note "pytest" "not run (no build)"
fi

# ---------------------------------------------------------------- packaging
begin "packaging" "1 min on 2 or 8 cores: the objects come from the compiler cache"
log="$logs/packaging.log"
t=$SECONDS
if bash scripts/packaging_check.sh "$py" >"$log" 2>&1; then
  note "packaging" "$(tail -n 1 "$log") in $((SECONDS - t)) s"
else
  fail "packaging" "the wheel, its install or its check failed" "$log" tail -n 60
fi

# ---------------------------------------------------------------- skips
# The logs of the suites that ran in this run, none left from an earlier one.
log="$logs/skips.log"
sources=("pool under TSan=gtest:$logs/tsan-pool.log")
if ((built)); then
  sources+=("ctest=gtest:build/dev/Testing/Temporary/LastTest.log" "pytest=pytest:$logs/pytest.log")
fi
if ((sanitized)); then
  for f in build/fuzz/shards/*.log; do sources+=("ASan/UBSan=gtest:$f"); done
fi
python3 scripts/skips.py "${sources[@]}" >"$log" 2>&1
skips_status=$?
if ((skips_status != 0)); then
  failed=$((failed + 1))
fi

# ---------------------------------------------------------------- summary
echo
echo "== summary ($(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s; logs in build/logs)"
printf '%s\n' "${summary[@]}"
cat "$log"
# The distinct tests (ctest and pytest; the sanitizer runs repeat the C++
# ones), in the closing form test runners use.
if ((failed)); then echo "$failed suite(s) failed"; fi
echo "total: $((ctest_passed + py_passed)) passed, $((ctest_failed + py_failed)) failed, $((ctest_skipped + py_skipped)) skipped"
((failed == 0))
