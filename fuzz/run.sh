#!/usr/bin/env bash
# Builds the fuzz targets and fuzzes one for SECONDS seconds (default 60):
# FUZZ_TARGET=fuzz_table (the default) the parameter table, from the seed
# tables in fuzz/corpus; FUZZ_TARGET=fuzz_vary the text of a --vary, from
# fuzz/vary_corpus. New inputs collect in build/fuzz/<target>.corpus (the
# table's in build/fuzz/corpus), which later runs start from as well; a
# crashing input is written to build/fuzz/ and fails the script.
#
#   [FUZZ_TARGET=fuzz_vary] fuzz/run.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

cmake --workflow --preset fuzz >/dev/null
name=${FUZZ_TARGET:-fuzz_table}
case $name in
  fuzz_table) corpus=build/fuzz/corpus seeds=fuzz/corpus dict=fuzz/table.dict max_len=4096 regressions=fuzz/regressions ;;
  fuzz_vary) corpus=build/fuzz/fuzz_vary.corpus seeds=fuzz/vary_corpus dict=fuzz/vary.dict max_len=256 regressions=fuzz/vary_regressions ;;
  *) echo "fuzz/run.sh: no fuzz target $name (fuzz_table, fuzz_vary)" >&2; exit 2 ;;
esac
target=build/fuzz/fuzz/$name
mkdir -p "$corpus"
log=build/fuzz/$name.log

# Every input that once failed stays in the target's regressions and must pass.
if compgen -G "$regressions/*" >/dev/null; then
  "$target" "$regressions"/* >/dev/null 2>&1 || { "$target" "$regressions"/*; exit 1; }
fi

status=0
"$target" -max_total_time="$seconds" -max_len="$max_len" -dict="$dict" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ "$@" \
  "$corpus" "$seeds" >"$log" 2>&1 || status=$?

# libFuzzer's summary: the last coverage line and the final statistics.
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
# With -fork=N the workers' totals are on the last progress line instead.
grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true
grep -E '^stat::' "$log" || true
if [[ $status -ne 0 ]]; then
  echo "$name failed (exit $status); the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit "$status"
fi
