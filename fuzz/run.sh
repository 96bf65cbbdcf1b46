#!/usr/bin/env bash
# Builds the fuzz targets and fuzzes each in turn, SECONDS seconds in all
# (default 60), split evenly among them. A target NAME is the source
# fuzz/fuzz_NAME.cpp (the executable fuzz_NAME of fuzz/CMakeLists.txt),
# with beside it:
#   fuzz/seeds/NAME/        its seed inputs
#   fuzz/regressions/NAME/  every input that once failed; each must pass
#   fuzz/NAME.dict          its dictionary (if present)
#   fuzz/NAME.options       libFuzzer options of its own, such as -max_len (if present)
# New inputs collect in build/fuzz/corpus/NAME, which later runs start from
# as well; a crashing input is written to build/fuzz/NAME/ and fails the
# script (after the other targets have run).
#
#   fuzz/run.sh [SECONDS] [extra libFuzzer options...]
#   FUZZ_TARGETS="table shard" fuzz/run.sh ...   # only these targets
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a names <<<"$FUZZ_TARGETS"
else
  names=()
  for source in fuzz/fuzz_*.cpp; do
    name=${source#fuzz/fuzz_}
    names+=("${name%.cpp}")
  done
fi
[[ ${#names[@]} -gt 0 ]] || { echo "fuzz/run.sh: no fuzz targets" >&2; exit 2; }
share=$((seconds / ${#names[@]}))
[[ $share -ge 1 ]] || share=1

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${names[@]/#/fuzz_}" >/dev/null

failed=0
for name in "${names[@]}"; do
  target=build/fuzz/fuzz/fuzz_$name
  log=build/fuzz/fuzz_$name.log
  mkdir -p "build/fuzz/corpus/$name" "build/fuzz/$name"
  echo "== fuzz_$name: $share s"

  # Every input that once failed stays in fuzz/regressions/NAME and must pass.
  if compgen -G "fuzz/regressions/$name/*" >/dev/null; then
    if ! "$target" "fuzz/regressions/$name"/* >"$log" 2>&1; then
      echo "fuzz_$name: a regression input fails again; the end of $log:" >&2
      tail -n 40 "$log" >&2
      failed=1
      continue
    fi
  fi

  options=()
  [[ -f fuzz/$name.dict ]] && options+=("-dict=fuzz/$name.dict")
  if [[ -f fuzz/$name.options ]]; then
    read -r -a own <"fuzz/$name.options"
    options+=("${own[@]}")
  fi
  seeds=()
  [[ -d fuzz/seeds/$name ]] && seeds=("fuzz/seeds/$name")

  status=0
  "$target" -max_total_time="$share" -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="build/fuzz/$name/" "$@" \
    "build/fuzz/corpus/$name" "${seeds[@]}" >"$log" 2>&1 || status=$?

  # libFuzzer's summary: the last coverage line and the final statistics.
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" || true
  # With -fork=N the workers' totals are on the last progress line instead.
  grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true
  grep -E '^stat::' "$log" || true
  if [[ $status -ne 0 ]]; then
    echo "fuzz_$name failed (exit $status); the end of $log:" >&2
    tail -n 60 "$log" >&2
    failed=1
  fi
done
exit $failed
