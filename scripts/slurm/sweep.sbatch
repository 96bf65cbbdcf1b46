#!/usr/bin/env bash
# A servosim sweep as a Slurm job array: one shard of the study per task,
# then a merge job that puts the shards together into the results the
# whole sweep writes, byte for byte. From a login node:
#
#   scripts/slurm/sweep.sbatch submit N RESULTS DIR --vary NAME=VALUES... [sweep options]
#
# submits an array of N tasks (indices 0 to N-1), each running
#
#   servosim sweep DIR --vary ... -o RESULTS --shard auto --shards N --skip-done
#
# (RESULTS.shard-K-of-N, K its index), and a merge job that starts when
# every task has ended, however it ended (afterany: an afterok job would
# be cancelled silently when a task fails), and runs
#
#   servosim sweep merge -o RESULTS RESULTS.shard-*-of-N
#
# which fails (exit 1, the job FAILED) naming each missing shard; its log
# then says how to run those shards again. Submitting the same command
# again is always safe: a task whose shard is complete leaves it alone.
#
# Settings, from the environment of `submit` (sbatch passes it on):
#   SERVOSIM      the program (default: servosim on the PATH)
#   SWEEP_ARRAY   the indices to run (default 0-(N-1)); e.g. 2,5 for two
#                 shards again, 0-999%50 for at most 50 tasks at a time
#   SWEEP_SBATCH  more sbatch options for both jobs, split at spaces
#                 (e.g. "--time=4:00:00 --partition=long --cpus-per-task=8")
#   SWEEP_LOGS    the folder of the jobs' logs (default: RESULTS' folder)
#   SWEEP_WAIT=1  wait for the merge job; say how it ended (on failure with
#                 its log's last lines) and exit with its exit status
#
# A task runs as many threads as Slurm gave it CPUs. The task and merge
# steps may also be submitted by hand:
#
#   sbatch --array=0-15 scripts/slurm/sweep.sbatch shard 16 RESULTS DIR --vary ...
#   sbatch --dependency=afterany:JOBID scripts/slurm/sweep.sbatch merge 16 RESULTS
#
#SBATCH --job-name=servosim-sweep
#SBATCH --ntasks=1
set -euo pipefail

usage() {
  echo "usage: $0 submit|shard|merge N RESULTS [DIR --vary NAME=VALUES... [sweep options]]" >&2
  exit 2
}

[[ $# -ge 3 ]] || usage
mode=$1 shards=$2 results=$3
shift 3
[[ $shards =~ ^[1-9][0-9]*$ ]] || { echo "sweep.sbatch: N must be a whole number, 1 or more: $shards" >&2; exit 2; }
servosim=${SERVOSIM:-servosim}

case $mode in
  submit)
    [[ $# -ge 1 ]] || usage
    command -v sbatch > /dev/null || { echo "sweep.sbatch: sbatch not found: submit from a Slurm login node" >&2; exit 1; }
    results=$(realpath -m -- "$results")
    logs=${SWEEP_LOGS:-$(dirname -- "$results")}
    mkdir -p -- "$logs" "$(dirname -- "$results")"
    # shellcheck disable=SC2206
    extra=(${SWEEP_SBATCH:-})
    script=$(realpath -- "$0")
    export SWEEP_SCRIPT=$script
    array=$(sbatch --parsable "${extra[@]}" --array="${SWEEP_ARRAY:-0-$((shards - 1))}" \
      --chdir="$PWD" --output="$logs/slurm-%A_%a.out" "$script" shard "$shards" "$results" "$@")
    array=${array%%;*}
    echo "sweep.sbatch: submitted array job $array: shards ${SWEEP_ARRAY:-0-$((shards - 1))} of $shards," \
      "each writing $results.shard-K-of-$shards (logs $logs/slurm-${array}_K.out)"
    # With SWEEP_WAIT=1, sbatch --wait ends with the merge job and takes its
    # exit status; the job's id comes out at the end.
    wait=()
    if [[ ${SWEEP_WAIT:-0} == 1 ]]; then
      wait=(--wait)
      echo "sweep.sbatch: submitting the merge job, after array job $array however it ends, and waiting for it"
    fi
    rc=0
    merge=$(sbatch --parsable "${extra[@]}" "${wait[@]}" --job-name=servosim-merge --dependency="afterany:$array" \
      --kill-on-invalid-dep=yes --chdir="$PWD" --output="$logs/slurm-%j-merge.out" \
      "$script" merge "$shards" "$results" "$@") || rc=$?
    merge=${merge%%;*}
    log="$logs/slurm-$merge-merge.out"
    if [[ ${SWEEP_WAIT:-0} != 1 ]]; then
      [[ $rc -eq 0 ]] || { echo "sweep.sbatch: the merge job could not be submitted (sbatch exit $rc)" >&2; exit 1; }
      echo "sweep.sbatch: submitted merge job $merge, after array job $array however it ends:" \
        "it writes $results (log $log)"
      exit 0
    fi
    if [[ $rc -eq 0 ]]; then
      echo "sweep.sbatch: merge job $merge: exit 0: $results written (log $log)"
      exit 0
    fi
    # The reason, and how to run the shards again, are in the job's log.
    echo "sweep.sbatch: merge job ${merge:-?} failed (exit $rc): no results written; from $log:" >&2
    if [[ -n $merge && -f $log ]]; then tail -n 20 -- "$log" | sed 's/^/  /' >&2; else echo "  (no log)" >&2; fi
    exit 1
    ;;

  shard)
    [[ $# -ge 1 ]] || usage
    : "${SLURM_ARRAY_TASK_ID:?sweep.sbatch shard runs as a task of an array job (sbatch --array=...)}"
    jobs=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-1}}
    echo "task $SLURM_ARRAY_TASK_ID of array job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname), $jobs CPUs"
    exec "$servosim" sweep "$@" -o "$results" --shard auto --shards "$shards" --skip-done --jobs "$jobs"
    ;;

  merge)
    shopt -s nullglob
    pieces=()
    for f in "$results".shard-*-of-"$shards"; do
      [[ -f $f ]] && pieces+=("$f")
    done
    rc=0
    if [[ ${#pieces[@]} -gt 0 ]]; then
      "$servosim" sweep merge -o "$results" "${pieces[@]}" || rc=$?
    else
      echo "servosim: no shard file of $results: all $shards shards are missing" >&2
      rc=1
    fi
    if [[ $rc -ne 0 ]]; then
      again=()
      for ((k = 0; k < shards; k++)); do
        [[ -f $results.shard-$k-of-$shards ]] || again+=("$k")
      done
      list=$(IFS=,; echo "${again[*]}")
      {
        echo "sweep.sbatch: no results written. To run the shards that failed again:"
        if [[ -n $list && $# -gt 0 ]]; then
          printf '  SWEEP_ARRAY=%s %q submit %q %q' "$list" "${SWEEP_SCRIPT:-scripts/slurm/sweep.sbatch}" "$shards" "$results"
          printf ' %q' "$@"
          echo
        fi
        echo "  or the same submit command again: complete shards are left alone."
      } >&2
    fi
    exit $rc
    ;;

  *) usage ;;
esac
