#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
# Safe to run any number of times.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VELMARIND_VENV:-$here/.venv}"

need_deb=()
have_deb() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# clang-format-14 applies .clang-format (the C++ layout) to src/, bindings/, tests/, bench/ and fuzz/.
# ccache lets the packaging check and the sanitizer build reuse objects.
# mesa-vulkan-drivers (lavapipe, a CPU Vulkan device) and libvulkan1 give the
# WebGPU backend a real device to run its kernels on.
for pkg in libzstd-dev libxxhash-dev libgtest-dev g++ clang-14 libclang-rt-14-dev clang-format-14 ccache \
           mesa-vulkan-drivers libvulkan1 ; do
  have_deb "$pkg" || need_deb+=("$pkg")
done
command -v cmake >/dev/null 2>&1 || need_deb+=(cmake)
command -v ninja >/dev/null 2>&1 || need_deb+=(ninja-build)
if ((${#need_deb[@]})); then
  echo "setup: installing ${need_deb[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_deb[@]}" >/dev/null
fi

if [[ ! -x "$venv/bin/python" ]]; then
  python3 -m venv "$venv"
fi
py="$venv/bin/python"
missing=()
# xgboost-cpu and lightgbm are test tools (reference models and
# predictions) and scipy a reference tool; none is a dependency of the
# package. The committed reference tables of
# tests/cpp/reference need nothing at test time (make_tables.py, which
# rewrites them, also wants mpmath).
for entry in "numpy:numpy" "pytest:pytest" "cmake:cmake" "ninja:ninja" "xgboost:xgboost-cpu" "lightgbm:lightgbm" "scipy:scipy"; do
  mod="${entry%%:*}"; pkg="${entry##*:}"
  "$py" -c "import $mod" >/dev/null 2>&1 || missing+=("$pkg")
done
# scikit-build-core 1.2 or later, for pyproject.toml's environment table
# (scripts/main.sh builds without build isolation, with this venv's copy).
"$py" -c "import scikit_build_core as s, sys; sys.exit(tuple(map(int, s.__version__.split('.')[:2])) < (1, 2))" \
  >/dev/null 2>&1 || missing+=("scikit-build-core>=1.2")
# wgpu carries wgpu-native (library and headers) that the WebGPU backend
# is built against and loads at run time; the version is pinned because the
# library must report the one API version the backend accepts.
"$py" -c "import importlib.metadata as m, sys; sys.exit(m.version('wgpu') != '0.32.0')" >/dev/null 2>&1 ||
  missing+=("wgpu==0.32.0")
if ((${#missing[@]})); then
  echo "setup: pip installing ${missing[*]}"
  "$py" -m pip install -q "${missing[@]}"
fi
