#!/usr/bin/env bash
# Sets up what is missing, installs the package and runs the example job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
venv="${VELMARIND_VENV:-$here/.venv}"
"$venv/bin/python" -m pip install -q --no-build-isolation .
(cd /tmp && "$venv/bin/python" "$here/examples/main_job.py")
