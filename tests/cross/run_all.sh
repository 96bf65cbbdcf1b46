#!/usr/bin/env bash
# The same results tables from every build: runs the corpus (tests/corpus)
# through each build's command-line host and compares every OUT_M.xls byte
# for byte with the default GCC build's, and with the committed digests
# (tests/cross/pinned.sha256), so that a change that moves every build at
# once is seen too; then the same for the CSVs of a few parameter sweeps
# (tests/cross/sweeps.txt) and of tune and fit, with the tables they choose
# (tests/cross/studies.txt).
#
#   tests/cross/run_all.sh [BUILD_ROOT]
#
# BUILD_ROOT (default: build/) holds the preset builds: default (the
# reference, GCC), clang, march-native (-O3 -march=native), win32 and win64 (run
# under Wine), and wasm (WebAssembly, run under Node.js). First the Windows
# binaries are checked with objdump. Every comparison runs, then the exit
# status is 1 if any of them failed.
#
# Wine: WINEPREFIX defaults to BUILD_ROOT/wineprefix, created on first use.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
builds=$(cd "${1:-$root/build}" && pwd)
pinned=$here/pinned.sha256
compare=$here/compare.sh
failed=0

export WINEDEBUG=-all
# No Mono or Gecko: the hosts are plain console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$builds/wineprefix}

echo "== Windows binaries (objdump -p)"
for t in win32:i686 win64:x86_64; do
  target=${t%%:*} objdump=${t#*:}-w64-mingw32-objdump
  "$here/check_pe.sh" "$objdump" dll "$builds/$target/src/servosim.dll" || failed=1
  "$here/check_pe.sh" "$objdump" exe "$builds/$target/tools/servosim.exe" || failed=1
  "$here/check_pe.sh" "$objdump" exe "$builds/$target/tests/cross/multi_call_host.exe" || failed=1
done

# 32-bit x86: all arithmetic of the simulation in SSE2. x87 instructions may
# only move doubles (the calling convention returns them in st(0); fstl
# stores a returned double and keeps it there, a move as fstpl is) and
# convert 64-bit integers, which SSE2 cannot do in 32-bit code: fild, for an
# unsigned integer then fadds of 2^64, then fstp. The sum is an integer
# below 2^64, so rounded once whether the x87 unit keeps 53 or 64 bits, as
# SSE2 would round it (fast_float converts its decimal mantissas so). GCC
# also takes an absolute value as fldl, fabs, fstpl (and a negation with
# fchs): they change the sign bit only, exact in any precision. Any other
# x87 operation would compute in extended precision.
echo "== 32-bit simulation code (objdump -d src/libservosim_core.a, the metrics, the sweep's and the search's)"
core32=$(i686-w64-mingw32-objdump -d --no-show-raw-insn "$builds/win32/src/libservosim_core.a" \
  "$builds/win32/src/libservosim_metrics.a" "$builds/win32/src/libservosim_study.a" \
  "$builds/win32/src/libservosim_search.a") || failed=1
sse2=$(grep -cE '^ +[0-9a-f]+:\s+(add|sub|mul|div|sqrt)[sp]d ' <<<"$core32")
x87moves=$(grep -cE '^ +[0-9a-f]+:\s+(fld|fldl|fst|fstl|fstp|fstpl|fldz|fld1|fxch) ' <<<"$core32")
x87conversions=$(grep -cE '^ +[0-9a-f]+:\s+fild' <<<"$core32")
x87ops=$(awk '$1 ~ /^[0-9a-f]+:$/ && $2 ~ /^f/ {
    if ($2 ~ /^(fld|fldl|fst|fstl|fstp|fstpl|fldz|fld1|fxch|fabs|fchs)$/) { if ($2 ~ /^fstp/) converting = 0; next }
    if ($2 ~ /^fild/) { converting = 1; next }
    if ($2 == "fadds" && converting) next
    print
  }' <<<"$core32")
echo "  SSE2 arithmetic instructions: $sse2, x87 loads and stores: $x87moves," \
  "integer conversions: $x87conversions, other x87 instructions: $(grep -c . <<<"$x87ops")"
if [[ -n $x87ops || $sse2 -eq 0 ]]; then
  echo "  FAIL: x87 arithmetic in the 32-bit build:" >&2
  head -5 <<<"$x87ops" >&2
  failed=1
fi

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== creating the Wine prefix $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed" >&2; failed=1; }
fi
# One Wine server for all the runs below, ended at exit.
wineserver -p 2>/dev/null || true

# A Unix path as Wine's Z: drive sees it.
win() { echo "Z:$1"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-cross.XXXXXX")
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
ref=$work/reference

echo "== corpus"
"$compare" --pinned "$pinned" --record "$ref" linux-gcc -- \
  "$builds/default/tools/servosim" run --lib "$builds/default/src/libservosim.so" || failed=1

run() { "$compare" --pinned "$pinned" --against "$ref" "$@" || failed=1; }
run "linux-gcc (built in)" -- "$builds/default/tools/servosim" run
for t in clang:linux-clang march-native:linux-native-O3; do
  dir=$builds/${t%%:*} target=${t#*:}
  run "$target" -- "$dir/tools/servosim" run --lib "$dir/src/libservosim.so"
  run "$target (built in)" -- "$dir/tools/servosim" run
done
for target in win32 win64; do
  dir=$builds/$target
  run "$target" -- wine "$dir/tools/servosim.exe" run --lib "$(win "$dir/src/servosim.dll")"
  run "$target (built in)" -- wine "$dir/tools/servosim.exe" run
done
run "wasm-node" -- node "$builds/wasm/src/wasm/servosim-node.js"

# Parameter sweeps: the same CSV bytes from every build that has the
# command-line host. The values of log spacing and of random draws come from
# the project's own ln and e^x, never the C runtime's, and every metric from
# the exact loop; tests/cross/sweeps.txt lists the sweeps.
echo "== sweep CSVs"
sweep_all() { # TARGET HOST...
  local target=$1 compared=0 differences=0 unpinned=0 name base line actual expected
  shift
  while read -r -a line; do
    [[ ${#line[@]} -eq 0 || ${line[0]} == \#* ]] && continue
    name=${line[0]} base=${line[1]}
    local dir=$work/sweep-$target/$name
    mkdir -p "$dir"
    cp "$root/$base/IN_FM.txt" "$dir/IN_FM.txt"
    (cd "$dir" && "$@" sweep . "${line[@]:2}" -o sweep.csv) </dev/null >"$dir.log" 2>&1 || true
    compared=$((compared + 1))
    actual=none
    [[ -f $dir/sweep.csv ]] && actual=$(sha256sum <"$dir/sweep.csv" | cut -d' ' -f1)
    expected=$(awk -v key="sweeps/$name.csv" '$1 !~ /^#/ && $2 == key { print $1 }' "$pinned")
    if [[ $actual != "$expected" ]]; then
      echo "  ${target/reference/linux-gcc}: $name: the CSV is not as pinned: sha256 $actual, pinned ${expected:-nothing}"
      unpinned=$((unpinned + 1))
    fi
    if [[ $target == reference ]]; then
      [[ -f $dir/sweep.csv ]] || { echo "  reference: $name: no CSV" >&2; sed 's/^/    /' "$dir.log" >&2; failed=1; }
      continue
    fi
    if ! cmp -s "$work/sweep-reference/$name/sweep.csv" "$dir/sweep.csv"; then
      echo "  $target: $name: the CSV differs"
      cmp "$work/sweep-reference/$name/sweep.csv" "$dir/sweep.csv" 2>&1 | sed 's/^/    /'
      sed 's/^/    /' "$dir.log" | head -3
      differences=$((differences + 1))
    fi
  done <"$here/sweeps.txt"
  if [[ $target == reference ]]; then
    echo "linux-gcc: $compared sweeps recorded, $unpinned not as pinned"
  else
    echo "$target: $compared sweeps compared, $differences differences, $unpinned not as pinned"
    [[ $differences -eq 0 ]] || failed=1
  fi
  [[ $unpinned -eq 0 ]] || failed=1
}
sweep_all reference "$builds/default/tools/servosim"
sweep_all linux-clang "$builds/clang/tools/servosim"
sweep_all linux-native-O3 "$builds/march-native/tools/servosim"
for target in win32 win64; do
  sweep_all "$target" wine "$builds/$target/tools/servosim.exe"
done

# tune and fit: the same CSV and the same chosen table from every build
# with the command-line host: the search computes with + - * / and the
# project's own ln and e^x only (tests/cross/studies.txt).
echo "== tune and fit"
study_all() { # TARGET HOST...
  local target=$1 compared=0 differences=0 unpinned=0 name base line table actual expected
  shift
  while read -r -a line; do
    [[ ${#line[@]} -eq 0 || ${line[0]} == \#* ]] && continue
    name=${line[0]} base=${line[1]}
    local dir=$work/study-$target/$name
    mkdir -p "$dir"
    cp "$root/$base/IN_FM.txt" "$here/trace.csv" "$dir/"
    (cd "$dir" && "$@" "${line[2]}" . "${line[@]:3}" -o study.csv) </dev/null >"$dir.log" 2>&1 || true
    table=tuned/IN_FM.txt
    [[ ${line[2]} == fit ]] && table=fitted/IN_FM.txt
    compared=$((compared + 1))
    for file in study.csv "$table"; do
      local kind=table
      [[ $file == study.csv ]] && kind=csv
      actual=none
      [[ -f $dir/$file ]] && actual=$(sha256sum <"$dir/$file" | cut -d' ' -f1)
      expected=$(awk -v key="studies/$name.$kind" '$1 !~ /^#/ && $2 == key { print $1 }' "$pinned")
      if [[ $actual != "$expected" ]]; then
        echo "  ${target/reference/linux-gcc}: $name: $file is not as pinned: sha256 $actual, pinned ${expected:-nothing}"
        unpinned=$((unpinned + 1))
      fi
    done
    if [[ $target == reference ]]; then
      [[ -f $dir/study.csv && -f $dir/$table ]] ||
        { echo "  reference: $name: no CSV or table" >&2; sed 's/^/    /' "$dir.log" >&2; failed=1; }
      continue
    fi
    for file in study.csv "$table"; do
      if ! cmp -s "$work/study-reference/$name/$file" "$dir/$file"; then
        echo "  $target: $name: $file differs"
        sed 's/^/    /' "$dir.log" | head -3
        differences=$((differences + 1))
      fi
    done
  done <"$here/studies.txt"
  if [[ $target == reference ]]; then
    echo "linux-gcc: $compared studies recorded, $unpinned not as pinned"
  else
    echo "$target: $compared studies compared, $differences differences, $unpinned not as pinned"
    [[ $differences -eq 0 ]] || failed=1
  fi
  [[ $unpinned -eq 0 ]] || failed=1
}
study_all reference "$builds/default/tools/servosim"
study_all linux-clang "$builds/clang/tools/servosim"
study_all linux-native-O3 "$builds/march-native/tools/servosim"
for target in win32 win64; do
  study_all "$target" wine "$builds/$target/tools/servosim.exe"
done

# The search alone under every build, WebAssembly included: tune's search
# on the loop metrics (src/wasm/search_probe.cpp), its candidates, values
# and scores line for line.
echo "== the search (search_probe)"
probe=$work/probe
mkdir -p "$probe"
if "$builds/default/src/wasm/search_probe" >"$probe/reference.txt"; then
  for t in clang march-native win32 win64 wasm; do
    case $t in
      win32 | win64) host=(wine "$builds/$t/src/wasm/search_probe.exe") ;;
      wasm) host=(node "$builds/wasm/src/wasm/search_probe.js") ;;
      *) host=("$builds/$t/src/wasm/search_probe") ;;
    esac
    if "${host[@]}" </dev/null 2>"$probe/$t.log" | tr -d '\r' >"$probe/$t.txt" &&
      cmp -s "$probe/reference.txt" "$probe/$t.txt"; then
      echo "$t: $(grep -c . "$probe/$t.txt") lines, the reference's"
    else
      echo "  $t: the search differs or failed" >&2
      head -3 "$probe/$t.log" >&2
      failed=1
    fi
  done
else
  echo "  reference: search_probe failed" >&2
  failed=1
fi

# A study in shards from three builds, merged: the bytes of the whole
# sweep, so that the tasks of one array may run on machines of any kind.
echo "== a study in shards from three builds"
shards=$work/shards
mkdir -p "$shards"
cp "$root/examples/step-response/IN_FM.txt" "$shards/IN_FM.txt"
read -r -a line < <(grep '^tolerance ' "$here/sweeps.txt")
shard_from() { # K HOST...
  local k=$1
  shift
  (cd "$shards" && "$@" sweep . "${line[@]:2}" -o study.csv --shard "$k/3") </dev/null >"$shards/$k.log" 2>&1 ||
    { echo "  shard $k of 3: failed" >&2; sed 's/^/    /' "$shards/$k.log" >&2; failed=1; }
}
shard_from 0 "$builds/default/tools/servosim"
shard_from 1 wine "$builds/win32/tools/servosim.exe"
shard_from 2 wine "$builds/win64/tools/servosim.exe"
if "$builds/default/tools/servosim" sweep merge -o "$shards/study.csv" "$shards" >"$shards/merge.log" 2>&1 &&
  cmp -s "$shards/study.csv" "$work/sweep-reference/tolerance/sweep.csv"; then
  echo "tolerance: shard 0 of 3 from GCC, 1 from win32, 2 from win64 under Wine: merged, the reference's bytes"
else
  echo "  tolerance in shards: not the reference's bytes" >&2
  sed 's/^/    /' "$shards/merge.log" >&2
  failed=1
fi

# Several calls in one process: the state block, and with it the last
# control current, lives on from one call to the next.
echo "== several calls in one process"
calls=(step_response step_response offset_mode_negative nstep_zero)
tables=()
for name in "${calls[@]}"; do tables+=("$name.txt"); done
multi() { # FOLDER HOST...
  local dir=$1
  shift
  mkdir -p "$dir"
  for name in "${calls[@]}"; do cp "$root/tests/corpus/$name.txt" "$dir/"; done
  (cd "$dir" && "$@" "${tables[@]}") >"$dir.log" 2>&1
}
field() { sed -n "$2p" "$1" | tr -d '\r' | cut -f"$3"; }

if multi "$work/multi-linux" "$builds/default/tests/cross/multi_call_host" \
  "$builds/default/src/libservosim.so"; then
  first=$work/multi-linux/OUT_M.1.xls second=$work/multi-linux/OUT_M.2.xls
  carried=$(tail -n 1 "$first" | tr -d '\r' | cut -f3)
  if [[ $(field "$first" 2 3) == 0.000000 && $(field "$second" 2 3) == "$carried" &&
        $carried != 0.000000 &&
        "$(sed 2d "$first")" == "$(sed 2d "$second")" &&
        "$(field "$first" 2 1-2,4)" == "$(field "$second" 2 1-2,4)" ]]; then
    echo "linux-gcc: call 2 repeats call 1 but starts from the carried current $carried A"
  else
    echo "linux-gcc: the second call does not show the carried current" >&2
    failed=1
  fi
else
  echo "linux-gcc: multi_call_host failed" >&2
  sed 's/^/    /' "$work/multi-linux.log" >&2
  failed=1
fi
for target in win32 win64 wasm-node; do
  case $target in
    wasm-node) host=(node "$builds/wasm/src/wasm/servosim-node.js" --calls) ;;
    *) host=(wine "$builds/$target/tests/cross/multi_call_host.exe" "$(win "$builds/$target/src/servosim.dll")") ;;
  esac
  multi "$work/multi-$target" "${host[@]}" || sed 's/^/    /' "$work/multi-$target.log"
  differences=0
  for k in $(seq 1 ${#calls[@]}); do
    if ! cmp "$work/multi-linux/OUT_M.$k.xls" "$work/multi-$target/OUT_M.$k.xls"; then
      differences=$((differences + 1))
    fi
  done
  echo "$target: ${#calls[@]} calls in one process compared, $differences differences"
  [[ $differences -eq 0 ]] || failed=1
done

# What a host finds after each call: the call's complete table or none;
# on Windows also a table held open by another program.
echo "== results table: the last call's, complete, or absent"
rule() { # NAME HOST...
  local name=$1
  shift
  mkdir -p "$work/rule-$name"
  if (cd "$work/rule-$name" && "$@" "$root/tests/corpus/step_response.txt") >"$work/rule-$name.log" 2>&1; then
    echo "$name: $(grep -c '^ok' "$work/rule-$name.log") checks hold"
  else
    echo "$name: the results rule fails:" >&2
    sed 's/^/    /' "$work/rule-$name.log" >&2
    failed=1
  fi
}
rule linux-gcc "$builds/default/tests/cross/results_rule_host" "$builds/default/src/libservosim.so"
for target in win32 win64; do
  dir=$builds/$target
  rule "$target" wine "$dir/tests/cross/results_rule_host.exe" "$(win "$dir/src/servosim.dll")"
done

# A path that begins with / is a path, not an option, on Windows as well
# (Wine takes /tmp/... on the drive of the Unix root, the current one).
echo "== servosim.exe with a path that begins with /"
mkdir -p "$work/slash case"
cp "$here/../../examples/step-response/IN_FM.txt" "$work/slash case/IN_FM.txt"
"$builds/default/tools/servosim" run "$work/slash case" > /dev/null && mv "$work/slash case/OUT_M.xls" "$work/slash.xls"
for target in win32 win64; do
  rm -f "$work/slash case/OUT_M.xls"
  said=$(cd "$work" && wine "$builds/$target/tools/servosim.exe" run "$work/slash case" 2>&1)
  status=$?
  if [[ $status -eq 0 ]] && cmp -s "$work/slash case/OUT_M.xls" "$work/slash.xls"; then
    echo "$target: run $work/slash case: the default build's bytes"
  else
    echo "$target: run $work/slash case (status $status): $said" >&2
    failed=1
  fi
done

# The Windows builds have no PLplot: plot says so, and advises no packages.
echo "== servosim.exe plot"
for target in win32 win64; do
  said=$(wine "$builds/$target/tools/servosim.exe" plot --size 12 2>&1)
  status=$?
  if [[ $status -eq 1 && $said == *"has no plotting"* && $said != *libplplot* && $(wc -l <<<"$said") -eq 1 ]]; then
    echo "$target: $said"
  else
    echo "$target: plot does not say that it has no plotting (status $status): $said" >&2
    failed=1
  fi
done

exit $failed
