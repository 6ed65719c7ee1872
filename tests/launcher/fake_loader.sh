#!/usr/bin/env bash
# fake_loader.sh SCENARIO [ARGS...]: stands in for Wine's loader in the
# launcher's check. Prints what a GoogleTest program would and then ends as the
# scenario says; the scenario may end its first run and later runs differently.
# Each run adds a line to $FAKE_RUNS, and writes to stderr a line of the
# program's own and, like Wine with its error channel on, two lines of that
# channel.
set -u
scenario=${1##*/}
echo run >>"$FAKE_RUNS"
run=$(wc -l <"$FAKE_RUNS")
echo "fake_loader: a line of the program's own on stderr, run $run" >&2
case ",${WINEDEBUG:-}," in
  *,err+all,*) printf 'err:fake:run the error channel of run %s, before its first thread\n0024:err:fake:run the error channel of run %s\n' "$run" "$run" >&2 ;;
esac

started() {
  cat <<'OUT'
Running main() from gtest_main.cc
Note: Google Test filter = Fake.Test
[==========] Running 1 test from 1 test suite.
[----------] Global test environment set-up.
[----------] 1 test from Fake
[ RUN      ] Fake.Test
OUT
}
# ended RESULT: the test's result line, then GoogleTest's closing lines.
ended() {
  printf '%s\n[----------] 1 test from Fake (0 ms total)\n\n' "$1"
  printf '[----------] Global test environment tear-down\n[==========] 1 test from 1 test suite ran. (0 ms total)\n'
}
passed() {
  started
  ended '[       OK ] Fake.Test (0 ms)'
  echo '[  PASSED  ] 1 test.'
}
failed() {
  started
  printf 'fake_test.cpp:7: Failure\nExpected equality of these values:\n'
  ended '[  FAILED  ] Fake.Test (0 ms)'
  printf '[  PASSED  ] 0 tests.\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] Fake.Test\n\n 1 FAILED TEST\n'
}
skipped() {
  started
  printf 'fake_test.cpp:5: Skipped\n\n'
  ended '[  SKIPPED ] Fake.Test (0 ms)'
  printf '[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Fake.Test\n'
}
hang() { exec sleep 60; }
killed() { kill -9 $$; }

# The listing of a program with three tests; "half": cut off after its first.
listed() {
  printf 'Running main() from gtest_main.cc\nFake.\n  Test\n'
  [ "${1:-}" = half ] || printf '  Other\nMore.\n  Thing\n'
}

case "$scenario:$run" in
  list_killed:1) listed; killed ;;
  list_killed:*) listed; exit 0 ;;
  list_cut:1) listed half; killed ;;
  list_cut:*) listed; exit 0 ;;
  list_silent:1) echo "wine: could not start the program" >&2; exit 1 ;;
  list_silent:*) listed; exit 0 ;;
  pass:*) passed; exit 0 ;;
  fail:*) failed; exit 1 ;;
  pass_hang:1) passed; hang ;;
  pass_hang:*) passed; exit 0 ;;
  pass_hang_always:*) passed; hang ;;
  pass_killed:1) passed; killed ;;
  pass_killed:*) passed; exit 0 ;;
  pass_crash:*) passed; exit 5 ;;
  skip:*) skipped; exit 0 ;;
  skip_crash:*) skipped; exit 5 ;;
  silent:1) echo "wine: could not start the program" >&2; exit 1 ;;
  silent:*) passed; exit 0 ;;
  fail_hang:*) failed; hang ;;
  fail_killed:*) failed; killed ;;
  mid_killed:*) started; killed ;;
  mid_hang:*) started; hang ;;
  *) echo "fake_loader: unknown scenario $scenario" >&2; exit 2 ;;
esac
