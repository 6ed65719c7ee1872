#!/usr/bin/env bash
# on_display_check.sh SOURCE_DIR: the window tests' runner (on_display.sh)
# judges a program by its results and by how it then ended, with a fake
# (fake_desktop.sh) in place of the Wine desktop. Only a program that reported
# every test passed and then ended with code 0 passes.
set -u
src=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SB_ON_DISPLAY_LOADER="$here/fake_desktop.sh" SB_ON_DISPLAY_LIMIT=3 SB_ON_DISPLAY_WATCH=2

status=0
# scenario  passes  a line the runner prints
cases=(
  "pass       yes tests: 2, failed: 0"
  "fail       no  FAIL Window.Closes"
  "pass_crash no  FAIL every test passed, but the program then ended with exit code 3221225477 (0xC0000005)"
  "pass_code  no  FAIL every test passed, but the program then ended with exit code 3"
  "pass_hang  no  FAIL every test passed, but the program then did not end within 3 s"
  "crash      no  FAIL no test results"
  "unstarted  no  the program was not started (error 2)"
)
# One case, run in the background: its verdict lands in $work/SCENARIO/verdict.
check() {
  local scenario=$1 want=$2 line=$3 dir="$work/$1" rc bad=""
  mkdir -p "$dir"
  bash "$here/on_display.sh" "$dir" "$src" "$dir/recorder.exe" "$dir/$scenario.exe" >"$dir/out" 2>&1
  rc=$?
  if [ "$want" = yes ]; then
    [ "$rc" = 0 ] || bad+=" exit code $rc, expected 0;"
  else
    [ "$rc" != 0 ] || bad+=" exit code 0, expected a failure;"
  fi
  grep -qxF -- "$line" "$dir/out" || bad+=" no line \"$line\";"
  if [ -n "$bad" ]; then
    echo "FAILED $scenario:$bad"
    sed 's/^/  out: /' "$dir/out"
  else
    echo "ok     $scenario: exit code $rc"
  fi >"$dir/verdict"
}
for c in "${cases[@]}"; do
  read -r scenario want line <<<"$c"
  check "$scenario" "$want" "$line" &
done
wait
for c in "${cases[@]}"; do
  read -r scenario _ <<<"$c"
  cat "$work/$scenario/verdict"
  grep -q '^FAILED' "$work/$scenario/verdict" && status=1
done
exit $status
