#!/usr/bin/env bash
# Checks the package as a user gets it: builds a wheel with `pip wheel .`
# (pip's default build isolation, so the build requirements of
# pyproject.toml, the `wgpu` package's headers among them, are all it sees),
# installs it into a fresh venv, and runs tests/packaging/check_install.py
# there twice: without the `wgpu` package (the WebGPU backend asks for it)
# and with `velmarind[gpu]` (a model trained on the WebGPU device is the
# CPU's, bit for bit).
#
# Usage: scripts/packaging_check.sh [python]   (default: python3)
#   The python makes the venv and runs pip; build/packaging holds the wheel
#   and the venv. With VELMARIND_WERROR set the wheel is built with it, so
#   that its objects are the development build's (and come from ccache).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="${1:-python3}"
out="$here/build/packaging"
rm -rf "$out"
mkdir -p "$out"

settings=()
if [[ -n "${VELMARIND_WERROR:-}" ]]; then
  settings+=(--config-settings=cmake.define.VELMARIND_WERROR="$VELMARIND_WERROR")
fi
echo "packaging: building the wheel with build isolation"
(cd "$here" && "$py" -m pip wheel -v --no-deps -w "$out/wheel" "${settings[@]}" .)
wheel="$(ls "$out"/wheel/velmarind-*.whl)"

echo "packaging: installing $(basename "$wheel") into a fresh venv"
"$py" -m venv "$out/venv"
venv_py="$out/venv/bin/python"
"$venv_py" -m pip install -q "$wheel"
(cd "$out" && "$venv_py" "$here/tests/packaging/check_install.py" without-wgpu)

echo "packaging: adding the gpu extra"
"$venv_py" -m pip install -q "$wheel[gpu]"
(cd "$out" && "$venv_py" "$here/tests/packaging/check_install.py" with-wgpu)
