#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the C++ tests under
# ctest, the Python tests under pytest against the development build, and a
# packaging check that `pip install .` gives an importable module.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
venv="${VELMARIND_VENV:-$here/.venv}"
py="$venv/bin/python"
jobs="$(nproc)"

cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/dev
ctest --test-dir build/dev --output-on-failure --no-tests=error -j "$jobs"

echo "== worker pool under ThreadSanitizer"
bash scripts/tsan_pool.sh build/tsan-pool

echo "== model readers under libFuzzer (bounded)"
bash fuzz/run.sh "${VELMARIND_FUZZ_SECONDS:-15}"

PYTHONPATH="$here/build/dev/python" "$py" -m pytest tests/python -q -p no:cacheprovider

echo "== packaging"
"$py" -m pip install -q --no-build-isolation . >/dev/null
(cd /tmp && "$py" -c "import velmarind, velmarind._native as n; print('installed', velmarind.__version__, n.__name__)")
