#!/usr/bin/env bash
# Runs every parameter table of the corpus through one build and either
# records the results tables or compares them byte for byte with recorded
# ones.
#
#   compare.sh [--corpus DIR] [--pinned FILE] --record OUT TARGET -- COMMAND...
#   compare.sh [--corpus DIR] [--pinned FILE] --against OUT TARGET -- COMMAND...
#
# For each table NAME.txt of the corpus (default: tests/corpus) COMMAND runs
# in a fresh folder that holds the table as IN_FM.txt; the OUT_M.xls it
# leaves there is the result. --record keeps it as OUT/NAME.xls (a table
# that leaves none is recorded as OUT/NAME.none); --against compares it with
# what OUT holds and reports every difference. The last line is
#   TARGET: N tables compared, D differences
# and the exit status is 1 when D is not 0.
#
# With --pinned, each result is also checked against the committed
# digests in FILE (tests/cross/pinned.sha256: "SHA-256  corpus/NAME.xls",
# or "none  corpus/NAME.xls" for a table that leaves no OUT_M.xls); the
# last line then adds ", P not as pinned", and P not 0 fails too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../corpus
mode="" out="" pinned=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --corpus) corpus=$2; shift 2 ;;
    --pinned) pinned=$2; shift 2 ;;
    --record) mode=record; out=$2; shift 2 ;;
    --against) mode=against; out=$2; shift 2 ;;
    *) break ;;
  esac
done
[[ -n $mode && $# -ge 3 && $2 == -- ]] || {
  echo "usage: compare.sh [--corpus DIR] [--pinned FILE] --record|--against OUT TARGET -- COMMAND..." >&2
  exit 2
}
target=$1
shift 2

shopt -s nullglob
tables=("$corpus"/*.txt)
[[ ${#tables[@]} -gt 0 ]] || { echo "compare.sh: no tables in $corpus" >&2; exit 2; }
[[ $mode == record ]] && mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Shows where two results tables part: the first differing byte and the
# first differing lines.
show_difference() {
  local expected=$1 actual=$2
  cmp "$expected" "$actual" 2>&1 | sed 's/^/    /' || true
  local d
  d=$(diff <(tr -d '\r' <"$expected") <(tr -d '\r' <"$actual") || true)
  { grep -m1 '^<' <<<"$d"; grep -m1 '^>' <<<"$d"; } | cut -c1-200 | sed 's/^/    /' || true
}

# The pinned digest of the table NAME: a SHA-256, "none", or nothing.
pinned_digest() { awk -v key="corpus/$1.xls" '$1 !~ /^#/ && $2 == key { print $1 }' "$pinned"; }
# The digest of what a run left: a SHA-256 or "none".
digest_of() { if [[ -f $1 ]]; then sha256sum <"$1" | cut -d' ' -f1; else echo none; fi; }

compared=0 differences=0 unpinned=0
for table in "${tables[@]}"; do
  name=$(basename "$table" .txt)
  dir=$work/$name
  mkdir "$dir"
  cp "$table" "$dir/IN_FM.txt"
  rc=0
  (cd "$dir" && timeout 300 "$@") >"$work/$name.log" 2>&1 || rc=$?
  result=$dir/OUT_M.xls
  compared=$((compared + 1))

  if [[ -n $pinned ]]; then
    expected=$(pinned_digest "$name") actual=$(digest_of "$result")
    if [[ $expected != "$actual" ]]; then
      echo "  $target: $name: OUT_M.xls not as pinned: sha256 $actual, pinned ${expected:-nothing}"
      unpinned=$((unpinned + 1))
    fi
  fi

  if [[ $mode == record ]]; then
    rm -f "$out/$name.xls" "$out/$name.none"
    if [[ -f $result ]]; then cp "$result" "$out/$name.xls"; else : >"$out/$name.none"; fi
    continue
  fi

  if [[ -f $out/$name.xls && -f $result ]]; then
    cmp -s "$out/$name.xls" "$result" && continue
    echo "  $target: $name: OUT_M.xls differs (exit status $rc)"
    show_difference "$out/$name.xls" "$result"
  elif [[ -f $out/$name.none && ! -f $result ]]; then
    continue
  elif [[ -f $result ]]; then
    echo "  $target: $name: OUT_M.xls written, the reference wrote none (exit status $rc)"
  elif [[ -f $out/$name.xls ]]; then
    echo "  $target: $name: no OUT_M.xls (exit status $rc)"
    sed 's/^/    /' "$work/$name.log" | head -5
  else
    echo "  $target: $name: nothing recorded for this table" >&2
  fi
  differences=$((differences + 1))
done

as_pinned=""
[[ -n $pinned ]] && as_pinned=", $unpinned not as pinned"
if [[ $mode == record ]]; then
  echo "$target: $compared tables recorded in $out$as_pinned"
else
  echo "$target: $compared tables compared, $differences differences$as_pinned"
fi
[[ $differences -eq 0 && $unpinned -eq 0 ]]
