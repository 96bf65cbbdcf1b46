#!/usr/bin/env bash
# The run in memory of a 100 000- and a 1 000 000-period table, natively
# (build/bench/bench/web_api_time, web_api.h compiled by GCC) beside the
# browser module under Node.js (build/wasm/src/wasm/servosim.mjs): the
# results table, then its rows as numbers, and the rows alone (run_rows,
# what the page plots). Each figure is the fastest of ROUNDS alternating
# rounds (native, Node.js, native, ...) of REPEATS runs.
#
#   bench/wasm_node.sh [ROUNDS] [REPEATS]     (default 3 and 5)
#
# Needs `cmake --workflow --preset default` and `--preset wasm` first.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3} repeats=${2:-5}
native=build/bench/bench/web_api_time
module=build/wasm/src/wasm/servosim.mjs
for f in "$native" "$module"; do
  [[ -e $f ]] || { echo "wasm_node.sh: $f is missing (cmake --workflow --preset default / wasm)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-wasm-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The benchmark's 1 mm step response: 1 um encoder, 1 kHz control.
table() { # NSTEP NOUT
  printf 'servosim benchmark table\r\n'
  local rows=(MODE 0 OFS 0 KF 1000 RES 0.001 MASS 1 FR 100 KP 2 KD 0.05 I0 0.05 Y0 1 Y1 0 DT 0.001
    NSTEP "$1" NOUT "$2")
  for ((k = 0; k < ${#rows[@]}; k += 2)); do printf '%s\tvalue\t%s\r\n' "${rows[k]}" "${rows[k + 1]}"; done
}
cases=(100000:1 1000000:1 100000:100 1000000:100)
tables=()
for c in "${cases[@]}"; do
  f=$work/${c%%:*}_${c#*:}.txt
  table "${c%%:*}" "${c#*:}" >"$f"
  tables+=("$f")
done

# best[side,table,column] = fastest so far; the byte and row counts must agree.
declare -A best
record() { # SIDE < lines
  local file run rows alone bytes count
  while IFS=$'\t' read -r file run rows alone bytes count; do
    for col in run rows alone; do
      local v=${!col} key=$1,$file,$col
      if [[ -z ${best[$key]:-} ]] || awk -v a="$v" -v b="${best[$key]}" 'BEGIN { exit !(a < b) }'; then
        best[$key]=$v
      fi
    done
    best[$1,$file,size]="$bytes bytes, $count rows"
  done
}
for ((r = 0; r < rounds; ++r)); do
  record native < <("$native" "$repeats" "${tables[@]}")
  record node < <(node bench/web_api_time.mjs "$module" "$repeats" "${tables[@]}")
done

echo "in-memory run, fastest of $rounds x $repeats: native (GCC) beside WebAssembly under Node.js $(node --version)"
printf '%9s %10s | %12s %12s %6s | %12s %12s %6s | %12s %12s %6s | %s\n' periods "row every" "native run" \
  "Node.js run" ratio "native rows" "Node.js rows" ratio "rows alone" "Node.js" ratio "results"
status=0
for i in "${!cases[@]}"; do
  f=${tables[i]} c=${cases[i]}
  nr=${best[native,$f,run]} wr=${best[node,$f,run]} nw=${best[native,$f,rows]} ww=${best[node,$f,rows]}
  na=${best[native,$f,alone]} wa=${best[node,$f,alone]}
  printf '%9s %10s | %9.2f ms %9.2f ms %5.2fx | %9.2f ms %9.2f ms %5.2fx | %9.2f ms %9.2f ms %5.2fx | %s\n' \
    "${c%%:*}" "${c#*:}" \
    "$nr" "$wr" "$(awk -v a="$wr" -v b="$nr" 'BEGIN { print a / b }')" \
    "$nw" "$ww" "$(awk -v a="$ww" -v b="$nw" 'BEGIN { print a / b }')" \
    "$na" "$wa" "$(awk -v a="$wa" -v b="$na" 'BEGIN { print a / b }')" "${best[native,$f,size]}"
  if [[ ${best[native,$f,size]} != "${best[node,$f,size]}" ]]; then
    echo "  the two builds give different sizes: ${best[native,$f,size]} / ${best[node,$f,size]}" >&2
    status=1
  fi
done
exit $status
