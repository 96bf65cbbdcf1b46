#!/usr/bin/env bash
# Mutants of the period loop: each one-line change below, made to a copy of
# the tree, must make the period loop's tests (tests/period_loop_test.cpp)
# fail. Builds one small test program per mutant (the core's sources and
# that test file, with GoogleTest), runs it and names the tests that
# caught the mutant. The unchanged copy must pass first. The checkout is
# never touched: everything happens in a scratch folder.
#
#   tests/period_loop_mutants.sh [MUTANT...]   # default: all
#
# MUTANT_JOBS (default 2) programs build at once. Exit status 1 when the
# unchanged tests fail or any mutant survives, 2 when a mutant no longer
# applies (its line has moved or changed: re-anchor it below).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
jobs=${MUTANT_JOBS:-2}
cxx=${CXX:-g++}

# NAME|FILE|TEXT|REPLACEMENT: TEXT, which must occur exactly once in FILE
# (under src/), is replaced by REPLACEMENT.
mutants=$(cat <<'EOF'
threshold_one_ulp_low|run/period_loop.cpp|if (quantise(below, res) < cnt) return y;|if (quantise(below, res) < cnt) return below;
threshold_one_ulp_high|run/period_loop.cpp|if (quantise(y, res) >= cnt) return y;|if (quantise(y, res) >= cnt) return std::nextafter(y, kInf);
lower_link_le|run/period_loop.h|if (Y0 < r->lo) {|if (Y0 <= r->lo) {
upper_link_le|run/period_loop.h|} else if (Y0 < r->hi) {|} else if (Y0 <= r->hi) {
up_link_le|run/period_loop.h|} else if (Y0 < r->up->hi) {|} else if (Y0 <= r->up->hi) {
down_link_gt|run/period_loop.h|if (Y0 >= r->down->lo) {|if (Y0 > r->down->lo) {
jump_link_le|run/period_loop.h|if (!(Y0 >= jump->lo && Y0 < jump->hi)) return false;|if (!(Y0 >= jump->lo && Y0 <= jump->hi)) return false;
plan_cnt0_unchecked|run/period_loop.h|why = same_bits(CNT0, loop.planned[static_cast<std::uint32_t>(i) % kGuessAhead].cnt0) ? DirectStop::stop|why = true ? DirectStop::stop
side_cache_kept_on_count_change|run/period_loop.h|pos_.valid = neg_.valid = false;|(void)0;
previous_record_kept_after_memo_clear|run/period_loop.cpp|if (cleared) from = nullptr;|(void)cleared;
EOF
)

selected=("$@")
chosen() {
  [[ ${#selected[@]} -eq 0 ]] && return 0
  local s
  for s in "${selected[@]}"; do [[ $s == "$1" ]] && return 0; done
  return 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/servosim-mutants.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The sources of the test program: the core library's (servosim_core in
# src/CMakeLists.txt) and the period loop's test file.
read -r -a core_sources < <(awk '/^add_library\(servosim_core /{on=1; next} on && /\)/{sub(/\).*/, ""); print; exit}
  on' "$root/src/CMakeLists.txt" | tr '\n' ' '; echo)
[[ ${#core_sources[@]} -gt 0 ]] || { echo "no sources of servosim_core in src/CMakeLists.txt" >&2; exit 2; }
flags=(-std=c++20 -O2 -g0 -DNDEBUG -ffp-contract=off -fno-fast-math -fno-tree-slp-vectorize -w)

# Compiles the copy in folder $1 into $1/test: each object only when its
# source, or a file it includes, differs from the unchanged copy's.
build() {
  local dir=$1 src object running=0 failed=0
  local objects=()
  for src in "${core_sources[@]/#/src/}" tests/period_loop_test.cpp; do
    object=$dir/obj/${src//\//_}.o
    objects+=("$object")
    if [[ $dir != "$work/unchanged" ]] && ! depends_on_change "$dir" "$src"; then
      ln -s "$work/unchanged/obj/${src//\//_}.o" "$object"
      continue
    fi
    "$cxx" "${flags[@]}" -I"$dir/src" -I"$dir/include" -I"$dir/tests" -MMD -c "$dir/$src" -o "$object" &
    running=$((running + 1))
    if [[ $running -ge $jobs ]]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [[ $running -gt 0 ]]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  [[ $failed -eq 0 ]] || return 1
  "$cxx" -o "$dir/test" "${objects[@]}" -lgtest -lgtest_main -pthread
}

# Whether the unchanged copy's object for source $2 includes the mutated file.
depends_on_change() {
  local dir=$1 src=$2 changed
  changed=$(cat "$dir/changed")
  grep -q "unchanged/src/$changed\b" "$work/unchanged/obj/${src//\//_}.d"
}

copy_tree() {
  mkdir -p "$1/obj" "$1/tests"
  cp -r "$root/src" "$root/include" "$1/"
  cp "$root/tests/period_loop_test.cpp" "$root/tests/string_sink.h" "$root/tests/plain_loop.h" "$1/tests/"
}

# The failing tests of the program in $1, one a line, or nothing.
run_tests() {
  "$1/test" --gtest_brief=1 >"$1/log" 2>&1 && return 0
  grep -E '^\[  FAILED  \] [A-Za-z]' "$1/log" | sed -E 's/^\[  FAILED  \] ([^ ,]+).*/\1/' | sort -u
  return 1
}

started=$SECONDS
echo "== the unchanged period loop"
copy_tree "$work/unchanged"
build "$work/unchanged" 2>"$work/unchanged.err" || { cat "$work/unchanged.err" >&2; exit 1; }
if ! run_tests "$work/unchanged" >/dev/null; then
  echo "the unchanged tests fail:" >&2
  tail -n 30 "$work/unchanged/log" >&2
  exit 1
fi
echo "unchanged: the tests pass ($((SECONDS - started)) s)"

# One mutant: copied, changed, built, run. Writes its verdict to $work/NAME.verdict.
mutant() {
  local name=$1 file=$2 text=$3 replacement=$4 dir=$work/$1
  copy_tree "$dir"
  echo "$file" >"$dir/changed"
  if ! TEXT=$text REPLACEMENT=$replacement perl -0pi -e '
      my $n = () = /\Q$ENV{TEXT}\E/g;
      die "found $n times\n" unless $n == 1;
      s/\Q$ENV{TEXT}\E/$ENV{REPLACEMENT}/' "$dir/src/$file" 2>"$dir.err"; then
    echo "$name: does not apply: \"$text\" in src/$file $(cat "$dir.err")" >"$work/$name.verdict"
    echo stale >"$work/$name.status"
    return
  fi
  if ! build "$dir" 2>"$dir.err"; then
    echo "$name: does not build: $(head -c 300 "$dir.err")" >"$work/$name.verdict"
    echo stale >"$work/$name.status"
    return
  fi
  local caught
  if caught=$(run_tests "$dir"); then
    echo "$name: SURVIVES: every test passes" >"$work/$name.verdict"
    echo survived >"$work/$name.status"
  else
    local count shown
    count=$(wc -l <<<"$caught")
    shown=$(head -n 4 <<<"$caught" | paste -sd, - | sed 's/,/, /g')
    [[ $count -le 4 ]] || shown="$shown and $((count - 4)) more"
    echo "$name: caught by $shown" >"$work/$name.verdict"
    [[ -n $caught ]] || echo "$name: caught (the program failed: $(tail -n 3 "$dir/log" | tr '\n' ' '))" >"$work/$name.verdict"
    echo caught >"$work/$name.status"
  fi
}

echo "== mutants"
names=()
running=0
while IFS='|' read -r name file text replacement; do
  [[ -n $name ]] && chosen "$name" || continue
  names+=("$name")
  mutant "$name" "$file" "$text" "$replacement" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n
    running=$((running - 1))
  fi
done <<<"$mutants"
wait
[[ ${#names[@]} -gt 0 ]] || { echo "no such mutant: ${selected[*]}" >&2; exit 2; }

status=0
for name in "${names[@]}"; do
  cat "$work/$name.verdict"
  case $(cat "$work/$name.status") in
    survived) status=1 ;;
    stale) [[ $status -eq 1 ]] || status=2 ;;
  esac
done
echo "${#names[@]} mutants in $((SECONDS - started)) s"
exit $status
