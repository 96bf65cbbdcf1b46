#!/usr/bin/env bash
# The pinned bytes: the SHA-256 of every corpus table's OUT_M.xls
# (tests/corpus), of every sweep's CSV (tests/cross/sweeps.txt) and of every
# tune and fit's CSV and chosen table (tests/cross/studies.txt), as
# tests/cross/pinned.sha256 holds them.
#
#   tests/cross/pin.sh [BUILD]            # check BUILD against the file
#   tests/cross/pin.sh --update [BUILD]   # write the file from BUILD
#
# BUILD (default: build/default) is a GCC build of the default preset; its
# servosim runs the corpus through its libservosim.so and the sweeps. The
# check is a test of the default build's ctest; tests/cross/run_all.sh
# checks every build against the same file. --update rewrites the digests
# under the file's comment lines: a change that alters any byte of them is
# committed together with the new file, and its message says why the bytes
# changed (see the file's own comment and docs/architecture.md).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
pinned=$here/pinned.sha256
update=0
if [[ ${1:-} == --update ]]; then
  update=1
  shift
fi
build=$(cd "${1:-$root/build/default}" && pwd)
servosim=$build/tools/servosim
label=$(basename "$build")  # the preset, as the lines below name it
[[ -x $servosim ]] || { echo "pin.sh: no $servosim (build the default preset first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-pin.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The corpus: recorded, and (unless updating) checked against the file.
check=(--pinned "$pinned")
[[ $update -eq 1 ]] && check=()
status=0
"$here/compare.sh" "${check[@]}" --record "$work/corpus" "$label" -- \
  "$servosim" run --lib "$build/src/libservosim.so" || status=1

# The sweeps, one CSV each.
sweeps=0 unpinned=0
while read -r -a line; do
  [[ ${#line[@]} -eq 0 || ${line[0]} == \#* ]] && continue
  name=${line[0]} dir=$work/sweeps/${line[0]}
  mkdir -p "$dir"
  cp "$root/${line[1]}/IN_FM.txt" "$dir/IN_FM.txt"
  (cd "$dir" && "$servosim" sweep . "${line[@]:2}" -o sweep.csv) </dev/null >"$dir.log" 2>&1 || true
  sweeps=$((sweeps + 1))
  [[ $update -eq 1 ]] && continue
  actual=none
  [[ -f $dir/sweep.csv ]] && actual=$(sha256sum <"$dir/sweep.csv" | cut -d' ' -f1)
  expected=$(awk -v key="sweeps/$name.csv" '$1 !~ /^#/ && $2 == key { print $1 }' "$pinned")
  if [[ $actual != "$expected" ]]; then
    echo "  $label: sweep $name: CSV not as pinned: sha256 $actual, pinned ${expected:-nothing}"
    sed 's/^/    /' "$dir.log" | head -3
    unpinned=$((unpinned + 1))
  fi
done <"$here/sweeps.txt"

# tune and fit (tests/cross/studies.txt): the CSV and the chosen table each.
studies=0
while read -r -a line; do
  [[ ${#line[@]} -eq 0 || ${line[0]} == \#* ]] && continue
  name=${line[0]} dir=$work/studies/${line[0]}
  mkdir -p "$dir"
  cp "$root/${line[1]}/IN_FM.txt" "$here/trace.csv" "$dir/"
  (cd "$dir" && "$servosim" "${line[2]}" . "${line[@]:3}" -o study.csv) </dev/null >"$dir.log" 2>&1 || true
  studies=$((studies + 1))
  [[ $update -eq 1 ]] && continue
  table=tuned/IN_FM.txt
  [[ ${line[2]} == fit ]] && table=fitted/IN_FM.txt
  for pair in "study.csv:studies/$name.csv" "$table:studies/$name.table"; do
    file=${pair%%:*} key=${pair#*:}
    actual=none
    [[ -f $dir/$file ]] && actual=$(sha256sum <"$dir/$file" | cut -d' ' -f1)
    expected=$(awk -v key="$key" '$1 !~ /^#/ && $2 == key { print $1 }' "$pinned")
    if [[ $actual != "$expected" ]]; then
      echo "  $label: $name: $file not as pinned: sha256 $actual, pinned ${expected:-nothing}"
      sed 's/^/    /' "$dir.log" | head -3
      unpinned=$((unpinned + 1))
    fi
  done
done <"$here/studies.txt"

if [[ $update -eq 0 ]]; then
  echo "$label: $sweeps sweeps, $studies studies, $unpinned not as pinned"
  [[ $unpinned -eq 0 ]] || status=1
  [[ $status -eq 0 ]] || echo "pin.sh: the bytes are not those of $pinned; if the change is meant," \
    "run tests/cross/pin.sh --update and commit the file with the change, saying why" >&2
  exit $status
fi

# --update: the file's comment lines, then one line per result.
[[ $status -eq 0 ]] || { echo "pin.sh: the corpus did not run" >&2; exit 1; }
{
  grep '^#' "$pinned" 2>/dev/null || true
  for table in "$root"/tests/corpus/*.txt; do
    name=$(basename "$table" .txt)
    if [[ -f $work/corpus/$name.xls ]]; then
      echo "$(sha256sum <"$work/corpus/$name.xls" | cut -d' ' -f1)  corpus/$name.xls"
    else
      echo "none  corpus/$name.xls"
    fi
  done
  while read -r -a line; do
    [[ ${#line[@]} -eq 0 || ${line[0]} == \#* ]] && continue
    csv=$work/sweeps/${line[0]}/sweep.csv
    [[ -f $csv ]] || { echo "pin.sh: sweep ${line[0]} wrote no CSV:" >&2; cat "$work/sweeps/${line[0]}.log" >&2; exit 1; }
    echo "$(sha256sum <"$csv" | cut -d' ' -f1)  sweeps/${line[0]}.csv"
  done <"$here/sweeps.txt"
  while read -r -a line; do
    [[ ${#line[@]} -eq 0 || ${line[0]} == \#* ]] && continue
    dir=$work/studies/${line[0]}
    table=tuned/IN_FM.txt
    [[ ${line[2]} == fit ]] && table=fitted/IN_FM.txt
    for file in study.csv "$table"; do
      [[ -f $dir/$file ]] || { echo "pin.sh: ${line[0]} wrote no $file:" >&2; cat "$dir.log" >&2; exit 1; }
    done
    echo "$(sha256sum <"$dir/study.csv" | cut -d' ' -f1)  studies/${line[0]}.csv"
    echo "$(sha256sum <"$dir/$table" | cut -d' ' -f1)  studies/${line[0]}.table"
  done <"$here/studies.txt"
} >"$work/pinned.sha256"
mv "$work/pinned.sha256" "$pinned"
echo "pin.sh: wrote $pinned ($(grep -vc '^#' "$pinned") digests)"
