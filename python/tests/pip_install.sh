#!/usr/bin/env bash
# The Python module as a user installs it (docs/python.md): a fresh virtual
# environment over Debian's Python and its packages, pip install ./python
# without build isolation (offline: no index), which must leave nothing in
# the source tree, then the pytest suite against
# the installed module, from outside the source tree, with the default
# build's servosim, library and run_bits.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
# The build writes nothing into the source tree (what an older install
# left there is not counted).
leftovers=("$root/python/build" "$root/python/servosim.egg-info")
before=$(ls -d "${leftovers[@]}" 2>/dev/null || true)
"$scratch/venv/bin/pip" install --no-build-isolation --no-index --quiet "$root/python"
after=$(ls -d "${leftovers[@]}" 2>/dev/null || true)
if [ "$after" != "$before" ]; then
  echo "pip install left $after in the source tree" >&2
  exit 1
fi
cd "$scratch"
"$scratch/venv/bin/python3" -c "
import servosim, sys
assert servosim.__file__.startswith('$scratch/venv/'), servosim.__file__
print('installed:', servosim.__file__)
print(servosim.run(servosim.Table.read('$root/examples/limit-cycle/IN_FM.txt')).metrics)"
SERVOSIM_CLI=$build/tools/servosim SERVOSIM_LIBRARY=$build/src/libservosim.so \
  SERVOSIM_RUN_BITS=$build/python/tests/servosim_run_bits SERVOSIM_CORPUS=$root/tests/corpus \
  SERVOSIM_EXAMPLES=$root/examples MPLBACKEND=Agg PYTHONDONTWRITEBYTECODE=1 \
  "$scratch/venv/bin/python3" -m pytest -p no:cacheprovider -q "$root/python/tests"
