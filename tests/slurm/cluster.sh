#!/usr/bin/env bash
# A one-machine Slurm cluster for tests: munged, slurmctld and slurmd on this
# machine, one node with all its cores (nproc) and its memory, no systemd and
# no cgroup plugins. Its configuration, keys, state, spool, logs and pid files
# all live in one folder:
#
#   SERVOSIM_SLURM_DIR    the folder (default /tmp/servosim-slurm)
#   SERVOSIM_SLURM_PORT   slurmctld's port; slurmd uses the next one
#                         (default 26817, away from Slurm's own 6817/6818)
#   SERVOSIM_SLURM_TIMEOUT  seconds start waits for the node (default 60)
#
#   tests/slurm/cluster.sh start    stop what is left, then start afresh and
#                                   wait until the node is idle; on failure
#                                   print the daemons' logs and exit 1
#   tests/slurm/cluster.sh stop     cancel every job, stop the daemons (safe
#                                   to call when nothing runs)
#   tests/slurm/cluster.sh status   what runs; exit 0 if all three daemons do
#   tests/slurm/cluster.sh conf     print the path of slurm.conf
#
# Slurm's commands find the cluster through SLURM_CONF:
#
#   export SLURM_CONF=$(tests/slurm/cluster.sh conf)
#   tests/slurm/cluster.sh start
#   trap 'tests/slurm/cluster.sh stop' EXIT
#
# As root (as CI runs), munged runs as the munge user and the Slurm daemons as
# root; as another user, all three run as that user.
set -euo pipefail

dir=$(realpath -m "${SERVOSIM_SLURM_DIR:-/tmp/servosim-slurm}")
port=${SERVOSIM_SLURM_PORT:-26817}
timeout=${SERVOSIM_SLURM_TIMEOUT:-60}
node=servosim1
conf=$dir/etc/slurm.conf
socket=$dir/munge/munge.socket
# Every daemon starts with this variable in its environment: stop finds them
# (and the slurmstepd processes slurmd starts) by it, never by name alone.
marker="SERVOSIM_SLURM_CLUSTER=$dir"
export SLURM_CONF=$conf

if [[ $(id -u) -eq 0 ]]; then
  slurm_user=root
  munge_user=munge
else
  slurm_user=$(id -un)
  munge_user=$slurm_user
fi

say() { echo "slurm cluster: $*"; }

# The ids of the processes that carry the marker, one a line.
cluster_pids() {
  local f
  { grep -lzxF "$marker" /proc/[0-9]*/environ 2>/dev/null || true; } | while read -r f; do
    f=${f#/proc/}
    echo "${f%/environ}"
  done
}

# The ids of the cluster's processes named $1.
pids_named() {
  local p
  for p in $(cluster_pids); do
    if [[ $(cat "/proc/$p/comm" 2>/dev/null) == "$1" ]]; then echo "$p"; fi
  done
}

# The ids of all descendants of the given processes.
descendants() {
  [[ $# -eq 0 ]] && return 0
  ps -e -o pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) mine[r[i]] = 1 }
    { parent[$1] = $2 }
    END {
      do {
        grew = 0
        for (p in parent) if (!(p in mine) && (parent[p] in mine)) { mine[p] = 1; grew = 1; print p }
      } while (grew)
    }'
}

# Sends TERM to the given processes, waits up to 10 s, then KILLs the rest.
end_processes() {
  [[ $# -eq 0 ]] && return 0
  kill -TERM "$@" 2>/dev/null || true
  local i p left
  for ((i = 0; i < 100; i++)); do
    left=()
    for p in "$@"; do
      [[ -e /proc/$p ]] && [[ $(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null) != Z ]] && left+=("$p")
    done
    [[ ${#left[@]} -eq 0 ]] && return 0
    sleep 0.1
  done
  say "killing ${left[*]} (still there 10 s after TERM)"
  kill -KILL "${left[@]}" 2>/dev/null || true
}

stop() {
  local pids
  if [[ -n $(pids_named slurmctld) && -r $conf ]]; then
    # Cancel every job first so that slurmstepd ends its tasks itself.
    if [[ -n $(timeout 10 squeue -h -o %i 2>/dev/null) ]]; then
      say "cancelling the jobs left"
      timeout 10 scancel --partition=servosim 2>/dev/null || true
      local i
      for ((i = 0; i < 30; i++)); do
        [[ -z $(timeout 10 squeue -h -o %i 2>/dev/null) ]] && break
        sleep 0.5
      done
    fi
  fi
  # The Slurm daemons, the step daemons and whatever those still run first,
  # munged last (they use it).
  pids=$(for p in $(cluster_pids); do
    if [[ $(cat "/proc/$p/comm" 2>/dev/null) != munged ]]; then echo "$p"; fi
  done)
  # shellcheck disable=SC2086
  pids="$pids $(descendants $pids)"
  # shellcheck disable=SC2086
  end_processes $pids
  # shellcheck disable=SC2046
  end_processes $(pids_named munged)
  pids=$(cluster_pids)
  if [[ -n $pids ]]; then
    say "still running: ${pids//$'\n'/ }"
    return 1
  fi
  say "stopped ($dir)"
}

status() {
  local d p n=0
  for d in munged slurmctld slurmd; do
    p=$(pids_named "$d")
    if [[ -n $p ]]; then
      say "$d running (pid ${p//$'\n'/ })"
      n=$((n + 1))
    else
      say "$d not running"
    fi
  done
  [[ $n -eq 3 ]] || return 3
  sinfo -N -o '%N %T %c %m' || return 3
}

# Prints the last lines of each daemon's log.
show_logs() {
  local f
  for f in "$dir/munge/munged.log" "$dir/log/slurmctld.log" "$dir/log/slurmd.log"; do
    echo "----- $f"
    if [[ -r $f ]]; then tail -n 40 "$f"; else echo "(none)"; fi
  done
}

fail() {
  say "cannot start: $*" >&2
  show_logs >&2
  stop >&2 || true
  exit 1
}

write_conf() {
  local cpus mem
  cpus=$(nproc)
  # The memory exactly as slurmd detects it: a larger value drains the node.
  mem=$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p')
  [[ -n $mem ]] || mem=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
  : > "$dir/etc/plugstack.conf"
  cat > "$conf.tmp" <<EOF
# Written by tests/slurm/cluster.sh: a one-machine cluster for tests.
ClusterName=servosim
SlurmctldHost=localhost
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=$slurm_user
SlurmdUser=$slurm_user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
PlugStackConfig=$dir/etc/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
# A job whose dependency can no longer be met is cancelled, not left pending.
DependencyParameters=kill_invalid_depend
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
KillWait=5
InactiveLimit=0
# sbatch --wait looks at its job every 2 s only while MinJobAge is at most 5
# (above that it waits 2, 8, then 32 s between looks, so a job of 3 s takes
# 10 s); finished jobs then stay listed (squeue -t all) for about 5 s.
MinJobAge=5
NodeName=$node NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=servosim Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
  mv "$conf.tmp" "$conf"
}

start() {
  local c
  for c in munged mungekey slurmctld slurmd sinfo sbatch squeue scancel; do
    command -v "$c" > /dev/null || fail "$c not found (scripts/bootstrap.sh --ci installs Slurm and MUNGE)"
  done
  [[ $(id -u) -ne 0 ]] || id munge > /dev/null 2>&1 || fail "no munge user"

  if [[ -n $(cluster_pids) ]]; then
    stop || fail "the cluster left in $dir does not stop"
  fi
  say "folder $dir"
  [[ $dir != *[[:space:]]* ]] || fail "slurm.conf cannot name a folder with spaces: $dir"
  [[ ! -L $dir ]] || fail "$dir is a symbolic link"
  mkdir -p "$dir"
  [[ $(stat -c %u "$dir") -eq $(id -u) ]] || fail "$dir belongs to another user"
  chmod 0755 "$dir"
  # A fresh start: only the MUNGE key is kept.
  rm -rf "${dir:?}/etc" "$dir/state" "$dir/spool" "$dir/log" "$dir/run"
  mkdir -p "$dir/etc" "$dir/state" "$dir/spool" "$dir/log" "$dir/run" "$dir/munge"
  rm -f "$dir/munge/munged.log" "$dir/munge/munged.pid" "$socket" "$socket.lock"
  chown "$munge_user:" "$dir/munge"
  chmod 0711 "$dir/munge"   # munged: its socket's folder must be searchable by all
  if [[ ! -s $dir/munge/munge.key ]]; then
    mungekey --create --keyfile="$dir/munge/munge.key" || fail "mungekey failed"
  fi
  chown "$munge_user:" "$dir/munge/munge.key"
  chmod 0600 "$dir/munge/munge.key"
  write_conf

  local run_munge=()
  [[ $munge_user == "$(id -un)" ]] || run_munge=(runuser -u "$munge_user" --)
  "${run_munge[@]}" env "$marker" munged \
    --socket="$socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
    --seed-file="$dir/munge/munged.seed" || fail "munged did not start"
  local deadline=$((SECONDS + timeout))
  until munge -n -S "$socket" 2> /dev/null | unmunge -S "$socket" > /dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "munged does not answer on $socket"
    sleep 0.1
  done

  env "$marker" slurmctld -f "$conf" || fail "slurmctld did not start"
  env "$marker" slurmd -f "$conf" -N "$node" || fail "slurmd did not start"

  local state=""
  while :; do
    [[ -n $(pids_named slurmctld) ]] || fail "slurmctld ended"
    [[ -n $(pids_named slurmd) ]] || fail "slurmd ended"
    state=$(sinfo -h -n "$node" -o %T 2> /dev/null || true)
    [[ $state == idle ]] && break
    if [[ $state == drain* || $state == down ]]; then
      fail "node $node is $state: $(scontrol show node "$node" | grep -o 'Reason=.*')"
    fi
    ((SECONDS < deadline)) || fail "node $node not idle after $timeout s (state: ${state:-none})"
    sleep 0.2
  done
  say "up: node $node idle, $(nproc) CPUs; export SLURM_CONF=$conf"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) status ;;
  conf) echo "$conf" ;;
  *)
    echo "usage: $0 start|stop|status|conf" >&2
    exit 2
    ;;
esac
