#!/usr/bin/env bash
# fake_desktop.sh RCFILE PROGRAM [ARGS...] --gtest_output=xml:FILE: stands in
# for the Wine desktop and the exit code recorder in on_display.sh's check
# (paths come as Windows paths, Z:\...). Writes the results a window test
# program would and then ends as the program's name says:
#   pass        every test passed, exit code 0
#   fail        a test failed, exit code 1
#   pass_crash  every test passed, then an access violation (0xC0000005)
#   pass_code   every test passed, then exit code 3
#   pass_hang   every test passed, then no end
#   crash       an access violation before any result
#   unstarted   the recorder could not start the program
set -u
unix() { local p=${1#Z:}; printf '%s' "${p//\\//}"; }
rcfile=$(unix "$1")
scenario=${2##*\\}
scenario=${scenario%.exe}
xml=""
for a in "${@:3}"; do
  [[ $a == --gtest_output=xml:* ]] && xml=$(unix "${a#--gtest_output=xml:}")
done

results() {  # results FAILURES
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuites tests=\"2\" failures=\"$1\" name=\"AllTests\">"
    echo '  <testsuite name="Window" tests="2" failures="'"$1"'">'
    echo '    <testcase name="Opens" status="run" result="completed" classname="Window" />'
    if [ "$1" = 0 ]; then
      echo '    <testcase name="Closes" status="run" result="completed" classname="Window" />'
    else
      echo '    <testcase name="Closes" status="run" result="completed" classname="Window">'
      echo '      <failure message="fake_window_test.cpp:9&#x0A;the window is still open" type="" />'
      echo '    </testcase>'
    fi
    echo '  </testsuite>'
    echo '</testsuites>'
  } >"$xml"
}
ended() { printf '%s' "$1" >"$rcfile"; }

case "$scenario" in
  pass) results 0; ended 0 ;;
  fail) results 1; ended 1 ;;
  pass_crash) results 0; ended 3221225477 ;;
  pass_code) results 0; ended 3 ;;
  pass_hang) results 0; exec sleep 60 ;;
  crash) ended 3221225477 ;;
  unstarted) ended "was not started (error 2)" ;;
  *) echo "fake_desktop: unknown scenario $scenario" >&2; exit 2 ;;
esac
