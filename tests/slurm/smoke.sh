#!/usr/bin/env bash
# Job arrays on the one-machine cluster of tests/slurm/cluster.sh, the way a
# sharded study uses them:
#   1. a 4-task array with sbatch --wait; every task names its index;
#   2. an array whose task 2 exits 1: sbatch --wait exits 1 and task 2's file
#      is missing; that one index resubmitted, all four are there;
#   3. a job with --dependency=afterok on an array runs once all its tasks
#      have; on an array with a failed task it is cancelled instead, and
#      sbatch --wait still exits 0 for it, so only its missing output tells.
# Fails (exit 1) if the cluster does not start or any step goes otherwise.
set -euo pipefail

name=smoke
. "$(dirname "$0")/common.sh"

# One array task: writes task.<index> naming itself (whole or not at all);
# the index given as its argument exits 1 instead.
cat > "$work/task.sh" <<'EOF'
#!/bin/sh
set -eu
id=$SLURM_ARRAY_TASK_ID
echo "task $id min $SLURM_ARRAY_TASK_MIN count $SLURM_ARRAY_TASK_COUNT" > "task.$id.tmp"
if [ "$id" = "${1:-}" ]; then
  echo "task $id: failing on purpose" >&2
  exit 1
fi
mv "task.$id.tmp" "task.$id"
EOF
chmod +x "$work/task.sh"

# sbatch in folder $1 with a time limit, its output there; prints the job id.
# The timeout keeps a stuck --wait from holding CI.
submit() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  timeout 120 sbatch --parsable --time=2 --job-name=servosim-smoke \
    --chdir="$dir" --output="$dir/slurm-%A_%a.out" "$@"
}

# The indices 0..3 whose task file is missing in folder $1.
missing() {
  local i out=""
  for i in 0 1 2 3; do
    [[ -f $work/$1/task.$i ]] || out+=" $i"
  done
  echo "${out# }"
}

# The array tasks' states while Slurm still lists them (a few seconds).
states() {
  squeue -h -t all -j "$1" -o '%K %T %r' 2> /dev/null | sort -n |
    awk '{ printf "%s%s %s%s", sep, $1, $2, ($3 == "None" ? "" : " (" $3 ")"); sep = ", " }'
}

"$cluster" start

# 1. Four tasks.
t=$SECONDS
rc=0
job=$(submit ok --wait --array=0-3 "$work/task.sh") || rc=$?
[[ $rc -eq 0 ]] || fail "array job $job: sbatch --wait exit $rc"
[[ -z $(missing ok) ]] || fail "array job $job: no output from task $(missing ok)"
say "array job $job, 4 tasks: sbatch --wait exit 0 ($((SECONDS - t)) s)"
for i in 0 1 2 3; do
  line=$(cat "$work/ok/task.$i")
  [[ $line == "task $i min 0 count 4" ]] || fail "task $i wrote: $line"
  say "  $line"
done

# 2. Task 2 fails; resubmitted alone.
t=$SECONDS
rc=0
job=$(submit failing --wait --array=0-3 "$work/task.sh" 2) || rc=$?
[[ $rc -eq 1 ]] || fail "array job $job with a failing task: sbatch --wait exit $rc, not 1"
[[ $(missing failing) == 2 ]] || fail "array job $job: missing '$(missing failing)', not '2'"
say "array job $job, task 2 exits 1: sbatch --wait exit 1 ($((SECONDS - t)) s), missing task 2; $(states "$job")"
t=$SECONDS
rc=0
job=$(submit failing --wait --array=2 "$work/task.sh") || rc=$?
[[ $rc -eq 0 ]] || fail "resubmitted job $job: sbatch --wait exit $rc"
[[ -z $(missing failing) ]] || fail "after resubmitting: missing $(missing failing)"
line=$(cat "$work/failing/task.2")
# A lone index is an array of its own: its MIN and COUNT are not the first
# array's: only the index itself still says which task it stands for.
[[ $line == "task 2 min 2 count 1" ]] || fail "resubmitted task 2 wrote: $line"
say "index 2 resubmitted as array job $job: exit 0 ($((SECONDS - t)) s), all 4 there; it saw: $line"

# 3. A job after an array (afterok).
t=$SECONDS
array=$(submit after --array=0-3 "$work/task.sh")
rc=0
job=$(submit after --wait --dependency=afterok:"$array" \
  --wrap 'ls task.[0-3] | wc -l > seen') || rc=$?
[[ $rc -eq 0 && -f $work/after/seen ]] || fail "job $job after array $array: exit $rc, no output"
[[ $(cat "$work/after/seen") -eq 4 ]] || fail "job $job ran when $(cat "$work/after/seen") of 4 tasks had"
say "job $job --dependency=afterok:$array ran after all 4 tasks: exit 0 ($((SECONDS - t)) s)"
t=$SECONDS
array=$(submit broken --array=0-3 "$work/task.sh" 1)
rc=0
job=$(submit broken --wait --dependency=afterok:"$array" --wrap 'touch ran') || rc=$?
[[ $rc -eq 0 ]] || fail "job $job after a failed array: sbatch --wait exit $rc"
[[ ! -e $work/broken/ran ]] || fail "job $job ran although task 1 of array $array failed"
state=$(squeue -h -t all -j "$job" -o '%T (%r)' 2> /dev/null || true)
say "job $job --dependency=afterok:$array (task 1 fails): ${state:-gone} ($((SECONDS - t)) s), sbatch --wait exit 0 but no output"

say "passed in $((SECONDS - begin)) s"
