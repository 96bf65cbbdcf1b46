#!/usr/bin/env bash
# Builds the fuzz target and fuzzes the parameter table for SECONDS seconds
# (default 60), starting from the seed tables in fuzz/corpus. New inputs
# collect in build/fuzz/corpus, which later runs start from as well; a
# crashing input is written to build/fuzz/ and fails the script.
#
#   fuzz/run.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

cmake --workflow --preset fuzz >/dev/null
target=build/fuzz/fuzz/fuzz_table
mkdir -p build/fuzz/corpus
log=build/fuzz/fuzz_table.log

# Every input that once failed stays in fuzz/regressions and must pass.
if compgen -G "fuzz/regressions/*" >/dev/null; then
  "$target" fuzz/regressions/* >/dev/null 2>&1 || { "$target" fuzz/regressions/*; exit 1; }
fi

status=0
"$target" -max_total_time="$seconds" -max_len=4096 -dict=fuzz/table.dict -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ "$@" \
  build/fuzz/corpus fuzz/corpus >"$log" 2>&1 || status=$?

# libFuzzer's summary: the last coverage line and the final statistics.
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
# With -fork=N the workers' totals are on the last progress line instead.
grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true
grep -E '^stat::' "$log" || true
if [[ $status -ne 0 ]]; then
  echo "fuzz_table failed (exit $status); the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit "$status"
fi
