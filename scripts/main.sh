#!/usr/bin/env bash
# Sets up what is missing, installs the package and runs the example job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
venv="${VELMARIND_VENV:-$here/.venv}"
log="$here/build/logs/pip-install.log"
mkdir -p "$(dirname "$log")"
# The same compiler cache settings and warning flag as scripts/test.sh, so
# that the tests reuse the objects compiled here and the other way round.
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
echo "main: building the C++ extension and installing the package with pip"
echo "main: (it compiles the whole library once: about 6 minutes on 2 cores, 2 on 8 with an empty compiler cache;"
echo "main:  output in ${log#"$here"/}; progress below)"
start=$SECONDS
# -v: pip shows the build's output, from which progress.sh reads ninja's
# step counts.
if ! "$venv/bin/python" -m pip install -v --no-build-isolation \
     --config-settings=cmake.define.VELMARIND_WERROR=ON . 2>&1 | bash scripts/progress.sh main "$log"; then
  tail -n 60 "$log" >&2
  echo "main: pip install failed; the whole output is in $log" >&2
  exit 1
fi
echo "main: installed in $((SECONDS - start)) s; running examples/main_job.py"
(cd /tmp && "$venv/bin/python" "$here/examples/main_job.py")
