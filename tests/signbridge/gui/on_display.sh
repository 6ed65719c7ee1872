#!/usr/bin/env bash
# Runs a GoogleTest program under wine64 on a Wine desktop of its own, on a
# display of its own (the default desktop of a wine server started without a
# display has no window driver).
#   on_display.sh BUILD_DIR SOURCE_DIR PROGRAM [ARGS...]
set -uo pipefail
build=$1 src=$2 prog=$3; shift 3
helper=""
. "$src/tests/signbridge/gui/gui_common.sh"
work=$(mktemp -d /tmp/sb_ondisplay.XXXXXX)
trap 'stop_display; rm -rf "$work"' EXIT
start_display
# The program's own output does not come back through the desktop: results go to a file.
timeout 280 bash -c "$(declare -f on_desktop); wine_lc='$wine_lc' WINE64='$WINE64'; on_desktop 'sbdesk$$' \"\$@\"" _ \
  "$(winpath "$prog")" "$@" --gtest_output="xml:$(winpath "$work/result.xml")" >"$work/out.txt" 2>&1 &
runner=$!
# A program still running after 240 s is stuck: where each of its threads
# stands, and where the desktops' own threads stand, is recorded before it is
# killed (WineDbg, on the same wine server).
watch=${SB_ON_DISPLAY_WATCH:-240}
for ((i = 0; i < watch * 10; i++)); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
  echo "== ${prog##*/} has not ended within $watch s; its threads:" >"$work/threads.txt"
  LC_ALL=$wine_lc timeout 30 "$WINE64" winedbg --command "bt all" 2>&1 | awk -v exe="${prog##*/}" '
    /^Backtracing for thread / { keep = index(tolower($0), tolower(exe)) > 0 || index($0, "explorer.exe") > 0 }
    keep' >>"$work/threads.txt"
fi
wait "$runner"
rc=$?
cat "$work/out.txt"
[ -f "$work/threads.txt" ] && cat "$work/threads.txt"
if [ ! -s "$work/result.xml" ]; then
  [ "$rc" = 124 ] && echo "FAIL no test results: the program did not end within 280 s" ||
    echo "FAIL no test results (the desktop ended with exit code $rc)"
  exit 1
fi
python3 - "$work/result.xml" <<'PY'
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
