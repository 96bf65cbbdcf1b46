#!/usr/bin/env bash
# The host examples of the documentation, run from its own text: each
# fenced block after a line "<!-- host example -->" (a comment: GitHub shows
# the block alone) is written to a file, compiled or run as its language
# says, and its results checked.
#
#   tests/host_examples.sh BUILD_DIR MARKDOWN...
#
# BUILD_DIR: a build of this tree (its src/libservosim.so and
# tools/servosim). Each example runs in a scratch folder laid out as the
# source tree (include/, examples/, build/default/src: this build's
# library), so the paths it names are the ones it finds.
#
# - ```c: compiled with the command on its first line, a comment
#   "/* cc ... */" ($CC for cc, default cc), with -Wall -Wextra -Werror,
#   then run; it must exit 0.
# - ```python: run by python3 (or $PYTHON); when it leaves the variables
#   t, displacement, current, velocity they must be the last row of
#   examples/step-response's results, as float() reads it.
#
# Then every OUT_M.xls that the example wrote under examples/ must be the
# bytes that `servosim run` writes for that folder, and there must be at
# least one. Every example runs; the exit status is 1 if any failed, or if
# the files hold no example at all.
set -uo pipefail

[[ $# -ge 2 ]] || { echo "usage: $0 BUILD_DIR MARKDOWN..." >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd) || exit 2
shift
cc=${CC:-cc} python=${PYTHON:-python3}
servosim=$build/tools/servosim
[[ -x $servosim && -e $build/src/libservosim.so ]] || {
  echo "$0: no servosim and libservosim.so in $build (build it first)" >&2
  exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-host-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each example as work/N.example, its language in work/N.lang, and
# work/N.where: "FILE:LINE".
count=0
for md in "$@"; do
  [[ -r $md ]] || { echo "$0: cannot read $md" >&2; exit 2; }
  count=$(awk -v out="$work" -v md="$md" -v n="$count" '
    /^[[:space:]]*<!-- host example -->[[:space:]]*$/ { marked = NR; next }
    marked == NR - 1 && match($0, /^[[:space:]]*```[a-z]+/) {
      fence = substr($0, 1, RLENGTH); lang = fence; sub(/^[[:space:]]*```/, "", lang)
      indent = $0; sub(/```.*/, "", indent)
      ++n; file = out "/" n ".example"; printf "%s:%d\n", md, NR > (out "/" n ".where")
      print lang > (out "/" n ".lang"); inside = 1; next
    }
    inside && $0 ~ /^[[:space:]]*```[[:space:]]*$/ { inside = 0; close(file); next }
    inside { line = $0; if (index(line, indent) == 1) line = substr(line, length(indent) + 1); print line > file }
    END { print n }' "$md")
done
if [[ $count -eq 0 ]]; then
  echo "no host example in $* (a fenced block after a line <!-- host example -->)" >&2
  exit 1
fi

failed=0
fail() { echo "FAIL $where: $*" >&2; failed=1; }

# The case folders as the examples find them, and the results servosim
# writes for each.
reference=$work/reference
mkdir -p "$reference"
for dir in "$root"/examples/*/; do
  name=$(basename "$dir")
  [[ -e $dir/IN_FM.txt ]] || continue
  mkdir -p "$reference/$name"
  cp "$dir/IN_FM.txt" "$reference/$name/"
  "$servosim" run "$reference/$name" >/dev/null || { echo "servosim run $name failed" >&2; exit 1; }
done

for ((n = 1; n <= count; ++n)); do
  example=$work/$n.example lang=$(<"$work/$n.lang") where=$(<"$work/$n.where")
  scratch=$work/run$n
  mkdir -p "$scratch/build/default" "$scratch/examples"
  ln -s "$root/include" "$scratch/include"
  ln -s "$build/src" "$scratch/build/default/src"
  for dir in "$reference"/*/; do
    mkdir -p "$scratch/examples/$(basename "$dir")"
    cp "$dir/IN_FM.txt" "$scratch/examples/$(basename "$dir")/"
  done
  case $lang in
    c)
      cp "$example" "$scratch/host.c"
      command=$(sed -n '1s|^/\* *\(cc .*[^ ]\) *\*/$|\1|p' "$scratch/host.c")
      if [[ -z $command ]]; then
        fail "the example's first line is not its compile command, /* cc ... */"
        continue
      fi
      command="$cc ${command#cc } -Wall -Wextra -Werror -o host"
      echo "== $where (C): $command"
      (cd "$scratch" && eval "$command") || { fail "does not compile: $command"; continue; }
      (cd "$scratch" && ./host) || { fail "exit status $? from the compiled example"; continue; }
      ;;
    python)
      cp "$example" "$scratch/host.py"
      echo "== $where (Python): $python host.py"
      (cd "$scratch" && "$python" - "$reference/step-response/OUT_M.xls" <<'EOF'
import runpy, sys
names = ("t", "displacement", "current", "velocity")
left = runpy.run_path("host.py")
if all(name in left for name in names):
    with open(sys.argv[1], encoding="cp932", newline="") as f:
        last = f.read().splitlines()[-1]
    expected = tuple(float(cell) for cell in last.split("\t"))
    got = tuple(left[name] for name in names)
    if got != expected:
        sys.exit(f"its last row is {got}, not {expected}")
    print(f"  last row {got}: as servosim writes it")
EOF
      ) || { fail "the Python example failed"; continue; }
      ;;
    *)
      fail "no way to run an example in $lang"
      continue
      ;;
  esac
  written=0
  for dir in "$reference"/*/; do
    name=$(basename "$dir") got=$scratch/examples/$(basename "$dir")/OUT_M.xls
    [[ -e $got ]] || continue
    written=1
    if cmp -s "$got" "$dir/OUT_M.xls"; then
      echo "  examples/$name/OUT_M.xls: the bytes of servosim run"
    else
      fail "examples/$name/OUT_M.xls differs from servosim run's"
    fi
  done
  [[ $written -eq 1 ]] || fail "wrote no OUT_M.xls under examples/"
done
[[ $failed -eq 0 ]] && echo "all $count host examples ran and wrote servosim's results"
exit $failed
