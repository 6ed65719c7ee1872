#!/usr/bin/env bash
# thread_start_check.sh RUNS LAUNCHER BUILD_DIR PROGRAM
# Runs the child scenario ThreadStartChild.StartsAThreadAndEnds of PROGRAM
# (thread_start_test.exe: a thread started just before the program ends)
# RUNS times through the Wine launcher, eight at a time, and passes when every
# run ended with exit code 0. Wine's 32-bit loader crashed such a program
# (SIGSEGV, exit code 139) about once in 300 runs when it ended while the
# thread was still starting (docs/wine.md, Harness); every test program now
# waits for its threads to start before it ends. Only the Unix side sees that
# crash: a Windows parent of the crashed program is told exit code 0.
set -u
RUNS=$1 LAUNCHER=$2 BUILD_DIR=$3 PROGRAM=$4
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export SB_THREAD_START_SCENARIO=1 SB_RERUN_LOG=$WORK/reruns.log
seq 1 "$RUNS" | xargs -P8 -I{} bash -c '
  "$1" "$2" "$3" --gtest_filter=ThreadStartChild.StartsAThreadAndEnds >"$4/{}.out" 2>&1
  echo $? >"$4/{}.rc"' _ "$LAUNCHER" "$BUILD_DIR" "$PROGRAM" "$WORK"
failed=0 ran=0
for ((i = 1; i <= RUNS; i++)); do
  rc=$(cat "$WORK/$i.rc" 2>/dev/null || echo none)
  grep -q '^\[  PASSED  \] 1 test\.' "$WORK/$i.out" 2>/dev/null && ran=$((ran + 1))
  if [ "$rc" != 0 ]; then
    failed=$((failed + 1))
    if [ "$failed" -le 3 ]; then
      echo "run $i ended with exit code $rc; its output:"
      sed 's/^/  | /' "$WORK/$i.out"
    fi
  fi
done
reruns=0
[ -f "$WORK/reruns.log" ] && reruns=$(wc -l <"$WORK/reruns.log")
echo "$RUNS runs: $ran ran the scenario to its summary, $failed ended with another exit code than 0, $reruns run again by the launcher"
[ "$failed" = 0 ] && [ "$ran" = "$RUNS" ]
