#!/usr/bin/env bash
# The sanitizer build's library as a host meets it: a plain C host (not
# instrumented: tests/cross/multi_call_host.c, compiled here with cc)
# dlopens the AddressSanitizer build of libservosim.so, with the ASan
# runtime that library was linked against preloaded, as an uninstrumented
# program must. It runs every corpus table (tests/corpus), each in a fresh
# process and all in one process one after the other, and every OUT_M.xls
# must be the bytes the same host writes with the reference build's
# library. Any sanitizer finding ends the host and fails the test.
#
#   tests/sanitized_host.sh ASAN_BUILD REFERENCE_BUILD
#
# ASAN_BUILD: the asan preset's build (build/asan); REFERENCE_BUILD: the
# default build (build/default). CC: the C compiler (default cc).
set -uo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 ASAN_BUILD REFERENCE_BUILD" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
sanitized=$1/src/libservosim.so reference=$2/src/libservosim.so
for lib in "$sanitized" "$reference"; do
  [[ -e $lib ]] || { echo "$0: no $lib (build the asan and the default preset first)" >&2; exit 1; }
done
sanitized=$(cd "$(dirname "$sanitized")" && pwd)/libservosim.so
reference=$(cd "$(dirname "$reference")" && pwd)/libservosim.so

# The runtime the library needs, as its loader finds it.
libasan=$(ldd "$sanitized" | awk '$1 ~ /^libasan\.so/ { print $3 }')
if [[ -z $libasan || ! -e $libasan ]]; then
  echo "$0: $sanitized needs no libasan (not an AddressSanitizer build?)" >&2
  exit 1
fi
if ldd "$reference" | grep -q libasan; then
  echo "$0: the reference $reference is a sanitizer build" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}

work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-sanitized-host.XXXXXX")
trap 'rm -rf "$work"' EXIT
host=$work/host
${CC:-cc} -std=c11 -O1 -Wall -Wextra -Werror "$root/tests/cross/multi_call_host.c" -o "$host" -ldl || exit 1

tables=()
for f in "$root"/tests/corpus/*.txt; do tables+=("$(basename "$f")"); done
[[ ${#tables[@]} -gt 0 ]] || { echo "$0: no corpus tables" >&2; exit 1; }

failed=0
# runs FOLDER LIBRARY PRELOAD TABLE...: the host in FOLDER (a copy of the
# tables there), its messages in FOLDER.log.
runs() {
  local dir=$1 lib=$2 preload=$3
  shift 3
  mkdir -p "$dir"
  for t in "$@"; do cp "$root/tests/corpus/$t" "$dir/"; done
  (cd "$dir" && LD_PRELOAD=$preload "$host" "$lib" "$@") >"$dir.log" 2>&1
}

# Without the runtime preloaded the library does not load: it is the
# instrumented one.
if runs "$work/unpreloaded" "$sanitized" "" step_response.txt ||
   ! grep -q "ASan runtime does not come first" "$work/unpreloaded.log"; then
  echo "the ASan library loaded into a plain host without its runtime preloaded:" >&2
  sed 's/^/    /' "$work/unpreloaded.log" >&2
  failed=1
fi

# Each table in a fresh process.
differing=()
for t in "${tables[@]}"; do
  name=${t%.txt}
  runs "$work/reference/$name" "$reference" "" "$t" ||
    { echo "the reference library failed on $t:" >&2; sed 's/^/    /' "$work/reference/$name.log" >&2; exit 1; }
  if ! runs "$work/sanitized/$name" "$sanitized" "$libasan" "$t"; then
    echo "the ASan library failed on $t" >&2
    # The report of the first few.
    [[ $((failed++)) -lt 3 ]] && sed 's/^/    /' "$work/sanitized/$name.log" >&2
    continue
  fi
  cmp -s "$work/reference/$name/OUT_M.1.xls" "$work/sanitized/$name/OUT_M.1.xls" || differing+=("$t")
done
echo "${#tables[@]} corpus tables, each in a fresh process with the ASan library (LD_PRELOAD=$libasan):" \
  "${#differing[@]} differ from the reference's"

# All of them in one process, the state carried from call to call.
if runs "$work/reference-all" "$reference" "" "${tables[@]}" &&
   runs "$work/sanitized-all" "$sanitized" "$libasan" "${tables[@]}"; then
  same=0
  for k in $(seq 1 ${#tables[@]}); do
    if cmp -s "$work/reference-all/OUT_M.$k.xls" "$work/sanitized-all/OUT_M.$k.xls"; then
      same=$((same + 1))
    else
      differing+=("call $k (${tables[k - 1]}) of one process")
    fi
  done
  echo "${#tables[@]} calls in one process: $same the reference's bytes"
else
  echo "the host failed calling every table in one process:" >&2
  sed 's/^/    /' "$work/reference-all.log" "$work/sanitized-all.log" >&2
  failed=1
fi
if [[ ${#differing[@]} -gt 0 ]]; then
  printf 'differs from the reference: %s\n' "${differing[@]}" >&2
  failed=1
fi
[[ $failed -eq 0 ]]
