# What the cluster tests share, sourced with `name` set (smoke, sweep): the
# cluster's configuration, a scratch folder `work`, the cluster always
# stopped at the end (a cluster that does not stop fails the test too), and
# `say` and `fail`, which shows the jobs' output.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cluster=$here/cluster.sh
SLURM_CONF=$("$cluster" conf)
export SLURM_CONF
work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-slurm-$name.XXXXXX")
trap 'rc=$?; "$cluster" stop || rc=1; rm -rf "$work"; exit $rc' EXIT
begin=$SECONDS

say() { echo "slurm $name: $*"; }
fail() {
  say "FAILED: $*" >&2
  local f
  for f in "$work"/*/slurm-*.out; do
    [[ -s $f ]] && { echo "----- $f"; cat "$f"; } >&2
  done
  exit 1
}
