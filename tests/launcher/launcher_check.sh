#!/usr/bin/env bash
# launcher_check.sh LAUNCHER CMAKE GTEST_ADD_TESTS: the Wine launcher's reruns,
# with a fake loader (fake_loader.sh) in place of Wine. A run that reported a
# failure, or was killed before reporting every test passed, is never run again
# and fails; a run that passed and then hung or was killed, or that ended
# before its own first line, is run once more, and the rerun is printed and
# logged. Wine's error channel is shown for each run that ended badly, and not
# for a run that passed. A program whose tests skipped themselves is said to
# have skipped only when it ended well. A listing run again (CTest's discovery)
# writes one listing to stdout: CMake's own GoogleTest discovery
# (GTEST_ADD_TESTS, the GoogleTestAddTests.cmake of CMake's modules, run by
# CMAKE) reads that stdout and registers every test once.
set -u
launcher=$1 cmake=$2 add_tests=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SB_LAUNCHER_LOADER="$here/fake_loader.sh" SB_LAUNCHER_EXIT_GRACE=1
unset WINEDEBUG_OVERRIDE
# Hands CMake's discovery a listing kept in a file, as if a program printed it.
printf '#!/bin/sh\ncat "$1"\n' >"$work/replay.sh"

status=0
# scenario  exit (0, or "fail")  runs  reruns logged  runs whose Wine errors show
cases=(
  "pass             0    1 0 0"
  "fail             fail 1 0 1"
  "pass_hang        0    2 1 1"
  "pass_killed      0    2 1 1"
  "silent           0    2 1 1"
  "pass_hang_always fail 2 1 2"
  "pass_crash       fail 1 0 1"
  "skip             0    1 0 0"
  "skip_crash       fail 1 0 1"
  "fail_hang        fail 1 0 1"
  "fail_killed      fail 1 0 1"
  "mid_killed       fail 1 0 1"
  "list_killed      0    2 1 1"
  "list_cut         0    2 1 1"
  "list_silent      0    2 1 1"
)
# The tests of the fake program's listing (fake_loader.sh), as registered.
listed_tests=$'Fake.Other\nFake.Test\nMore.Thing'

# The tests CMake's discovery registers from the listing in file $1, one line
# each (a test registered twice: two lines); "discovery failed" when it failed.
registered() {
  local d=$work/discovery.$BASHPID
  mkdir -p "$d"
  if "$cmake" -DTEST_EXECUTABLE="$1" -DTEST_EXECUTOR="sh;$work/replay.sh" -DTEST_WORKING_DIR="$d" \
       -DTEST_LIST=Found -DCTEST_FILE="$d/tests.cmake" -DTEST_DISCOVERY_TIMEOUT=60 -P "$add_tests" \
       >"$d/log" 2>&1; then
    sed -nE 's/^add_test\(\[=\[([^]]*)\]=\].*/\1/p' "$d/tests.cmake" | sort
  else
    echo "discovery failed"
    sed 's/^/  /' "$d/log"
  fi
}

# One case, run in the background: its verdict lands in $dir/verdict.
check() {
  local scenario=$1 want_exit=$2 want_runs=$3 want_logged=$4 want_errors=$5 dir="$work/$1"
  mkdir -p "$dir"
  export FAKE_RUNS="$dir/runs" SB_RERUN_LOG="$dir/reruns"
  : >"$FAKE_RUNS"; : >"$SB_RERUN_LOG"
  local args=(--gtest_filter=Fake.Test)
  [[ $scenario == list_* ]] && args=(--gtest_list_tests)
  "$launcher" "$dir" "$scenario" "${args[@]}" >"$dir/out" 2>"$dir/err"
  local rc=$? bad=""
  local runs logged printed errors own
  runs=$(wc -l <"$FAKE_RUNS")
  logged=$(wc -l <"$SB_RERUN_LOG")
  printed=$(grep -c '^wine-launcher: rerun of ' "$dir/err")
  # Each run writes two lines of Wine's error channel.
  errors=$(grep -cE '^([0-9a-f]+:)?err:fake:run ' "$dir/err")
  if [ "$want_exit" = 0 ]; then
    [ "$rc" = 0 ] || bad+=" exit code $rc, expected 0;"
  else
    [ "$rc" != 0 ] || bad+=" exit code 0, expected a failure;"
  fi
  [ "$runs" = "$want_runs" ] || bad+=" $runs runs, expected $want_runs;"
  [ "$logged" = "$want_logged" ] || bad+=" $logged reruns logged, expected $want_logged;"
  [ "$printed" = "$want_logged" ] || bad+=" $printed reruns printed, expected $want_logged;"
  [ "$errors" = $((2 * want_errors)) ] ||
    bad+=" $errors lines of Wine's error channel shown, expected those of $want_errors run(s);"
  grep -q 'err:fake:run ' "$dir/out" && bad+=" Wine's errors on stdout;"
  own=$(grep -c "^fake_loader: a line of the program's own on stderr" "$dir/err")
  [ "$own" = "$runs" ] || bad+=" the program's own stderr of $own run(s) shown, expected $runs;"
  if [[ $scenario == list_* ]]; then
    local found
    found=$(registered "$dir/out")
    [ "$found" = "$listed_tests" ] ||
      bad+=" CMake's discovery registered [$(echo $found)], expected each of [$(echo $listed_tests)] once;"
  fi
  {
    if [ -n "$bad" ]; then
      echo "FAILED $scenario:$bad"
      sed 's/^/  out: /' "$dir/out"; sed 's/^/  err: /' "$dir/err"
    else
      echo "ok     $scenario: exit code $rc, $runs run(s)"
      sed 's/^/         logged: /' "$SB_RERUN_LOG"
    fi
  } >"$dir/verdict"
}
[ -x "$cmake" ] && [ -f "$add_tests" ] || { echo "FAILED: no CMake ($cmake) or no $add_tests"; exit 1; }
for c in "${cases[@]}"; do
  check $c &
done
wait
for c in "${cases[@]}"; do
  read -r scenario _ <<<"$c"
  cat "$work/$scenario/verdict"
  grep -q '^FAILED' "$work/$scenario/verdict" && status=1
done
# CTest counts a test as skipped by the launcher's line (sb_gtest): only a
# program that skipped its tests and then ended well gets it.
skip_line='^wine-launcher: every test it ran skipped itself'
for c in "skip 1" "skip_crash 0" "pass 0"; do
  read -r scenario want <<<"$c"
  got=$(cat "$work/$scenario/out" "$work/$scenario/err" | grep -c "$skip_line")
  if [ "$got" = "$want" ]; then
    echo "ok     $scenario: $got skip line(s)"
  else
    echo "FAILED $scenario: $got skip line(s), expected $want"
    status=1
  fi
done
exit $status
