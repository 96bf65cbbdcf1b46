#!/usr/bin/env bash
# A sharded sweep on the one-machine cluster of tests/slurm/cluster.sh,
# through scripts/slurm/sweep.sbatch, against the same sweep in one process:
#   1. an array of 4 tasks with sbatch --wait, then the merge job: the
#      results are byte-identical to the single-process sweep;
#   2. an array whose task 2 fails (its shard file cannot be written): the
#      merge job, after any end of the array, exits 1 naming shard 2;
#   3. task 2 alone submitted again (SWEEP_ARRAY=2): merged, identical;
#   4. the whole array submitted again: every task leaves its complete
#      shard alone (--skip-done), merged, identical.
# Fails (exit 1) if the cluster does not start or any step goes otherwise.
#   SERVOSIM   the program (default: build/default/tools/servosim)
set -euo pipefail

name=sweep
. "$(dirname "$0")/common.sh"
root=$(cd "$here/../.." && pwd)
script=$root/scripts/slurm/sweep.sbatch
SERVOSIM=$(realpath -m "${SERVOSIM:-$root/build/default/tools/servosim}")
export SERVOSIM
[[ -x $SERVOSIM ]] || fail "no program $SERVOSIM (build it first: cmake --workflow --preset default)"

# The study: 120 cases, run lengths that differ fourfold, random draws.
cp "$root/examples/limit-cycle/IN_FM.txt" "$work/IN_FM.txt"
study=("$work" --vary OFS=0:200:5 --vary KD=0.005:0.5:4:log --vary NSTEP=500,2000
  --vary 'FR=uniform(50,150)' --samples 3 --seed 7)
"$SERVOSIM" sweep "${study[@]}" -o "$work/whole.csv" > /dev/null
whole=$(sha256sum < "$work/whole.csv" | cut -c1-16)
say "single-process sweep: $(($(wc -l < "$work/whole.csv") - 1)) cases, sha256 $whole..."

# Shows each log line of the job logs matching $1 in folder $2, indented.
show_logs() {
  local f
  for f in "$2"/slurm-*$1; do
    sed 's/^/    /' "$f"
  done
}

# Compares folder $1's study.csv with the single-process sweep's.
identical() {
  cmp -s "$work/$1/study.csv" "$work/whole.csv" || fail "$1/study.csv differs from the single-process sweep"
  say "  $1/study.csv is byte-identical to the single-process sweep (sha256 $whole...)"
}

# sbatch options for every job of the test: short, logs in the folder.
opts=(--time=2)

"$cluster" start

# 1. Four tasks with sbatch --wait, then the merge job.
t=$SECONDS
mkdir "$work/a"
rc=0
array=$(timeout 120 sbatch --parsable --wait "${opts[@]}" --array=0-3 --chdir="$work" \
  --output="$work/a/slurm-%A_%a.out" "$script" shard 4 "$work/a/study.csv" "${study[@]}") || rc=$?
[[ $rc -eq 0 ]] || fail "array job $array: sbatch --wait exit $rc"
say "1. array job $array, 4 tasks: sbatch --wait exit 0 ($((SECONDS - t)) s)"
show_logs "_[0-3].out" "$work/a"
rc=0
merge=$(timeout 120 sbatch --parsable --wait "${opts[@]}" --chdir="$work" --output="$work/a/slurm-%j-merge.out" \
  "$script" merge 4 "$work/a/study.csv") || rc=$?
[[ $rc -eq 0 ]] || fail "merge job $merge: sbatch --wait exit $rc"
say "   merge job $merge: exit 0"
show_logs "-merge.out" "$work/a"
identical a

# 2. Task 2 fails: a folder stands where its shard file goes.
t=$SECONDS
mkdir -p "$work/b/study.csv.shard-2-of-4"
rc=0
SWEEP_WAIT=1 SWEEP_SBATCH="${opts[*]}" timeout 120 "$script" submit 4 "$work/b/study.csv" "${study[@]}" \
  > "$work/b/submit.out" 2> "$work/b/submit.err" || rc=$?
[[ $rc -eq 1 ]] || fail "a failing task: the merge job exit $rc, not 1"
[[ ! -e $work/b/study.csv ]] || fail "the merge of an incomplete array wrote study.csv"
grep -q "^servosim: shard 2 of 4 is missing (30 of the 120 cases)$" "$work/b"/slurm-*-merge.out ||
  fail "the merge job does not name the missing shard 2"
# submit says what it submitted, and why the merge failed.
grep -q "^sweep.sbatch: submitted array job [0-9]*: shards 0-3 of 4, each writing $work/b/study.csv.shard-K-of-4" \
  "$work/b/submit.out" || fail "submit does not say what it submitted: $(cat "$work/b/submit.out")"
grep -q "^sweep.sbatch: merge job [0-9]* failed (exit 1): no results written; from $work/b/slurm-[0-9]*-merge.out:" \
  "$work/b/submit.err" || fail "submit does not say that the merge failed: $(cat "$work/b/submit.err")"
grep -q "^  servosim: shard 2 of 4 is missing (30 of the 120 cases)$" "$work/b/submit.err" ||
  fail "submit does not say why the merge failed: $(cat "$work/b/submit.err")"
say "   submit said:"
sed 's/^/    /' "$work/b/submit.out" "$work/b/submit.err"
say "2. task 2 fails: merge job exit 1 ($((SECONDS - t)) s), no results; task 2 and the merge said:"
show_logs "_2.out" "$work/b"
show_logs "-merge.out" "$work/b"
rm -f "$work/b"/slurm-*.out
rmdir "$work/b/study.csv.shard-2-of-4"

# 3. Task 2 alone again.
t=$SECONDS
rc=0
SWEEP_ARRAY=2 SWEEP_WAIT=1 SWEEP_SBATCH="${opts[*]}" timeout 120 "$script" submit 4 "$work/b/study.csv" \
  "${study[@]}" > "$work/b/submit.out" || rc=$?
[[ $rc -eq 0 ]] || fail "task 2 submitted again: the merge job exit $rc"
grep -q "^sweep.sbatch: merge job [0-9]*: exit 0: $work/b/study.csv written" "$work/b/submit.out" ||
  fail "submit does not say that the merge wrote the results: $(cat "$work/b/submit.out")"
say "3. task 2 submitted again alone (SWEEP_ARRAY=2): merge job exit 0 ($((SECONDS - t)) s)"
show_logs "_2.out" "$work/b"
show_logs "-merge.out" "$work/b"
identical b

# 4. The whole array again: nothing to run.
t=$SECONDS
rm -f "$work/b"/slurm-*.out
rc=0
SWEEP_WAIT=1 SWEEP_SBATCH="${opts[*]}" timeout 120 "$script" submit 4 "$work/b/study.csv" "${study[@]}" \
  > "$work/b/submit.out" || rc=$?
[[ $rc -eq 0 ]] || fail "the whole array submitted again: the merge job exit $rc"
[[ $(grep -c "is complete already: left alone (--skip-done)" "$work/b"/slurm-*_[0-3].out | grep -c ':1$') -eq 4 ]] ||
  fail "not every task left its complete shard alone"
say "4. the whole array submitted again: every task left its shard alone, merge job exit 0 ($((SECONDS - t)) s)"
show_logs "_0.out" "$work/b"
identical b

say "passed in $((SECONDS - begin)) s"
