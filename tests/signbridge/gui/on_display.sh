#!/usr/bin/env bash
# Runs a GoogleTest program under Wine on a Wine desktop of its own, on a
# display of its own (the default desktop of a wine server started without a
# display has no window driver).
#   on_display.sh BUILD_DIR SOURCE_DIR RECORDER PROGRAM [ARGS...]
# A desktop started with a program ends with code 0 whatever the program's own
# code, so the program is started through RECORDER (exit_code_recorder.exe),
# which writes down how it ended. The program passes when its results
# (GoogleTest's XML) say every test passed and it then ended with code 0;
# results followed by a crash, another exit code or no end within the time
# limit fail.
# For the runner's own check (on_display_check.sh): SB_ON_DISPLAY_LOADER names
# a program run in place of the desktop and the recorder, with no display and
# no prefix (it gets RCFILE PROGRAM ARGS..., as Windows paths);
# SB_ON_DISPLAY_LIMIT is the time limit in seconds (default 280) and
# SB_ON_DISPLAY_WATCH the seconds after which a program still running has its
# threads recorded (default 240).
set -uo pipefail
build=$1 src=$2 recorder=$3 prog=$4; shift 4
helper=""
loader=${SB_ON_DISPLAY_LOADER:-}
. "$src/tests/signbridge/gui/gui_common.sh"
work=$(mktemp -d /tmp/sb_ondisplay.XXXXXX)
trap 'stop_display; rm -rf "$work"' EXIT
limit=${SB_ON_DISPLAY_LIMIT:-280}
watch=${SB_ON_DISPLAY_WATCH:-240}
rcfile=$work/exit_code.txt
# The program's own output does not come back through the desktop: results go to a file.
args=("$(winpath "$rcfile")" "$(winpath "$prog")" "$@" --gtest_output="xml:$(winpath "$work/result.xml")")
if [ -n "$loader" ]; then
  timeout "$limit" "$loader" "${args[@]}" >"$work/out.txt" 2>&1 &
else
  start_display
  timeout "$limit" bash -c "$(declare -f on_desktop); wine_lc='$wine_lc' WINE64='$WINE64'; on_desktop 'sbdesk$$' \"\$@\"" _ \
    "$(winpath "$recorder")" "${args[@]}" >"$work/out.txt" 2>&1 &
fi
runner=$!
# A program still running after 240 s is stuck: where each of its threads
# stands, and where the desktops' own threads stand, is recorded before it is
# killed (WineDbg, on the same wine server).
for ((i = 0; i < watch * 10; i++)); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null && [ -z "$loader" ]; then
  echo "== ${prog##*/} has not ended within $watch s; its threads:" >"$work/threads.txt"
  wine_thread_stacks 'index(tolower($0), tolower(exe)) > 0 || index($0, "explorer.exe") > 0' "${prog##*/}" \
    >>"$work/threads.txt"
fi
wait "$runner"
rc=$?
cat "$work/out.txt"
[ -f "$work/threads.txt" ] && cat "$work/threads.txt"

# How the program ended, as the recorder wrote it down.
code=""
[ -s "$rcfile" ] && code=$(tr -d '\r\n' <"$rcfile")
if [[ $code =~ ^[0-9]+$ ]]; then
  ended="ended with exit code $code"
  [ "$code" -gt 255 ] && ended+=" ($(printf '0x%08X' "$code"))"
elif [ -n "$code" ]; then
  ended=$code
elif [ "$rc" = 124 ]; then
  ended="did not end within $limit s"
else
  ended="ended unrecorded (the desktop ended with exit code $rc)"
fi
echo "the program $ended"

if [ ! -s "$work/result.xml" ]; then
  echo "FAIL no test results"
  exit 1
fi
python3 - "$work/result.xml" <<'PY' || exit 1
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
bad = 0
for case in root.iter('testcase'):
    fails = case.findall('failure')
    print(('FAIL ' if fails else 'ok   ') + case.get('classname') + '.' + case.get('name'))
    for f in fails:
        print('     ' + (f.get('message') or '').replace('\n', '\n     '))
    bad += len(fails) > 0
print('tests: %s, failed: %d' % (root.get('tests'), bad))
sys.exit(1 if bad or root.get('tests') in (None, '0') else 0)
PY
# Results that say every test passed count only from a program that then
# ended well: a crash or a hang after them is a fault of the program's own.
if [ "$code" != 0 ]; then
  echo "FAIL every test passed, but the program then $ended"
  exit 1
fi
exit 0
