#!/usr/bin/env bash
# Runs the shell commands of the README and docs/ as a reader would type them.
#
#   tests/run_doc_commands.sh [BUILD_DIR]     (default: build/default)
#
# A fenced ```sh block right after a line <!-- runnable --> is run with bash
# (-e -u -o pipefail), from the top of a scratch copy of the clone (the files
# git tracks, as they are in the working tree), with BUILD_DIR/tools first on
# the PATH and build/default in the copy pointing at BUILD_DIR. The blocks of
# one page run in order in one copy, as a reader goes down the page; each
# page gets a fresh copy. Besides, every relative link of those pages must
# name a file that is there, and every `cmake --workflow --preset NAME` they
# show must be a workflow preset. Exit status 1, with the page, the line and
# what the block printed, if anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
[[ -x "$build/tools/servosim" ]] || { echo "run_doc_commands: no $build/tools/servosim: build first" >&2; exit 1; }

pages=("$top/README.md" "$top"/docs/*.md)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/servosim-doc-commands.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0 blocks=0

fail() { echo "run_doc_commands: $*" >&2; failures=$((failures + 1)); }

# The runnable blocks of a page, each as "LINE<TAB>base64 of its text".
runnable_blocks() {
  awk '
    /^<!-- runnable -->[[:space:]]*$/ { marked = NR; next }
    !inside && /^```(sh|bash)[[:space:]]*$/ && marked == NR - 1 { inside = 1; start = NR + 1; text = ""; next }
    inside && /^```[[:space:]]*$/ { inside = 0; printf "%d\t%s", start, text; printf "%c", 0; next }
    inside { text = text $0 "\n"; next }
  ' "$1"
}

for page in "${pages[@]}"; do
  name=${page#"$top"/}
  copy="$scratch/${name//\//_}"
  mkdir -p "$copy"
  (cd "$top" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -C "$copy" -xf -
  mkdir -p "$copy/build" && rm -rf "$copy/build/default" && ln -s "$build" "$copy/build/default"
  while IFS= read -r -d '' entry; do
    line=${entry%%$'\t'*}
    text=${entry#*$'\t'}
    blocks=$((blocks + 1))
    if ! out=$(cd "$copy" && PATH="$build/tools:$PATH" bash -euo pipefail -c "$text" 2>&1); then
      fail "$name:$line: this block failed:"
      printf '%s' "$text" | sed 's/^/    | /' >&2
      printf '%s\n' "$out" | tail -n 20 | sed 's/^/    > /' >&2
    fi
  done < <(runnable_blocks "$page")

  # Relative links: a file or folder of the clone (the part after # is not checked).
  while IFS= read -r target; do
    path=${target%%#*}
    [[ -z "$path" ]] && continue
    [[ -e "$(dirname "$page")/$path" ]] || fail "$name: the link ($target) names no file"
  done < <(grep -o '\](\([^)#:]*\)\(#[^)]*\)\?)' "$page" | sed 's/^](\(.*\))$/\1/')

  # The workflow presets it names.
  while IFS= read -r preset; do
    grep -q "\"name\": \"$preset\", \"steps\"" "$top/CMakePresets.json" ||
      fail "$name: cmake --workflow --preset $preset: no such workflow preset"
  done < <(grep -o 'cmake --workflow --preset [a-z0-9_-]\+' "$page" | awk '{print $4}' | sort -u)
done

if ((failures > 0)); then
  echo "run_doc_commands: $failures failures ($blocks blocks run)" >&2
  exit 1
fi
echo "run_doc_commands: $blocks runnable blocks of ${#pages[@]} pages ran; links and presets checked"
