#!/usr/bin/env bash
# Sets up what is missing, installs the package and runs the example job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
venv="${VELMARIND_VENV:-$here/.venv}"
log="$here/build/logs/pip-install.log"
mkdir -p "$(dirname "$log")"
echo "main: building the C++ extension and installing the package with pip"
echo "main: (it compiles the whole library once: about 2 minutes on 8 cores, 7 on 2; output in ${log#"$here"/})"
start=$SECONDS
if ! "$venv/bin/python" -m pip install --no-build-isolation . >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "main: pip install failed; the whole output is in $log" >&2
  exit 1
fi
echo "main: installed in $((SECONDS - start)) s; running examples/main_job.py"
(cd /tmp && "$venv/bin/python" "$here/examples/main_job.py")
