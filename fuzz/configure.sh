#!/usr/bin/env bash
# Configures the sanitizer build (fuzz/CMakeLists.txt) in a build directory,
# the same way for scripts/asan_tests.sh and fuzz/run.sh, so that neither
# undoes the other's configuration (and recompiles):
#
#   bash fuzz/configure.sh BUILD_DIR
#
# Picks clang++ (installing clang-14 and libclang-rt-14-dev with apt-get
# when they are missing and the user may) and the venv's Python, through
# which the build finds the `wgpu` package's headers. VELMARIND_WERROR, when
# set, is passed on (scripts/test.sh sets it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$1"
cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [[ -z "$cxx" ]]; then
  if [[ "$(id -u)" == 0 ]] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev >/dev/null
    cxx="$(command -v clang++-14)"
  else
    echo "fuzz: clang++ is not installed (scripts/setup.sh installs clang-14)" >&2
    exit 1
  fi
fi
args=(-DCMAKE_CXX_COMPILER="$cxx")
py="${VELMARIND_VENV:-$here/.venv}/bin/python"
if [[ -x "$py" ]]; then args+=(-DPython_EXECUTABLE="$py"); fi
if [[ -n "${VELMARIND_WERROR:-}" ]]; then args+=(-DVELMARIND_WERROR="$VELMARIND_WERROR"); fi
cmake -S "$here/fuzz" -B "$out" -G Ninja "${args[@]}" >/dev/null
