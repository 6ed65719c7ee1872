#!/usr/bin/env bash
# The bridge's window side on a display of its own: tray, status and settings
# pages, second starts, the proxy-exception question; screenshots are kept
# under the build tree (gui-shots/).
#   gui_e2e.sh BUILD_DIR SOURCE_DIR SIGNBRIDGE_EXE GUI_HELPER_EXE
set -uo pipefail
build=$1 src=$2 exe=$3 helper=$4
. "$src/tests/signbridge/gui/gui_common.sh"

shots="$build/gui-shots"
mkdir -p "$shots"
work=$(mktemp -d /tmp/sb_gui.XXXXXX)
name="sbgui$$"
desk="sbgui$$"
pid=""
inet='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
saved_enable=$("$WINE64" reg query "$inet" /v ProxyEnable 2>/dev/null | tr -d '\r' | awk '/ProxyEnable/{print $3}')
saved_override=$("$WINE64" reg query "$inet" /v ProxyOverride 2>/dev/null | tr -d '\r' | sed -n 's/.*ProxyOverride *REG_SZ *//p')
cleanup() {
  if [ -n "$pid" ]; then
    (cd "$work" && LC_ALL=$wine_lc timeout 20 "$WINE64" "$work/$name.exe" exit >/dev/null 2>&1)
    kill "$pid" 2>/dev/null
  fi
  if [ -n "$saved_enable" ]; then "$WINE64" reg add "$inet" /v ProxyEnable /t REG_DWORD /d "$((saved_enable))" /f >/dev/null 2>&1
  else "$WINE64" reg delete "$inet" /v ProxyEnable /f >/dev/null 2>&1; fi
  if [ -n "$saved_override" ]; then "$WINE64" reg add "$inet" /v ProxyOverride /d "$saved_override" /f >/dev/null 2>&1
  else "$WINE64" reg delete "$inet" /v ProxyOverride /f >/dev/null 2>&1; fi
  stop_display
  [ -n "${KEEP_GUI:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
set_override() { "$WINE64" reg add "$inet" /v ProxyOverride /d "$1" /f >/dev/null 2>&1; }
# A query can come back empty while another Wine process starts up: read again before judging.
get_override() {
  local v=""
  for _ in 1 2 3 4 5; do
    v=$("$WINE64" reg query "$inet" /v ProxyOverride 2>/dev/null | tr -d '\r' | sed -n 's/.*ProxyOverride *REG_SZ *//p')
    [ -n "$v" ] && break
    sleep 0.3
  done
  printf '%s' "$v"
}
logs() { cat "$work"/bridge*.log 2>/dev/null; }
wait_log() {  # wait_log TEXT: until the log holds TEXT (two minutes at most)
  for _ in $(seq 1 1200); do logs | grep -qF -- "$1" && return 0; sleep 0.1; done
  return 1
}
# wait_for EXPECTED COMMAND...: the command's output once it is EXPECTED, or
# its last output after a minute.
wait_for() {
  local want=$1 got="" end=$((SECONDS + 60)); shift
  while :; do
    got=$("$@")
    [ "$got" == "$want" ] || [ $SECONDS -ge $end ] && break
    sleep 0.2
  done
  printf '%s' "$got"
}
state() { helper "$work/state" state; }
alive() { kill -0 "$pid" 2>/dev/null; }

start_display
# No plug-in beside the program: a start-up step fails and the tray shows the error picture.
cp "$exe" "$work/$name.exe"
printf '[Server]\r\nIdleTime=300\r\nProxyMonitor=1\r\n[Log]\r\nFileName=%s\r\n' "$(winpath "$work/bridge.log")" >"$work/$name.ini"
"$WINE64" reg add "$inet" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
set_override '<local>'

(cd "$work" && on_desktop "$desk" "$(winpath "$work/$name.exe")" >"$work/stdout.txt" 2>&1) &
pid=$!

echo "== proxy exceptions"
# The first check runs (and asks) as the servers' start-up ends.
wait_log "Domain not found in proxy overrides!" || { echo "FAIL no proxy check"; logs; exit 1; }
wait_for 1 helper "$work/d0" dialogs >/dev/null
shot "$shots/proxy_question.png"
answer=$(helper "$work/a1" answer no 60000)
check "first check asks without the change line" $'Подтверждение\nДобавить криптоплагин в список исключений прокси?' "$answer"
check "No writes nothing" '<local>' "$(get_override)"

set_override '<local>;x.signbridge.localhost'
answer=$(helper "$work/a2" answer yes 60000)
check "a change asks again, naming it" \
  $'Подтверждение\nИзменились настройки исключений прокси.\r\nДобавить криптоплагин в список исключений прокси?' "$answer"
check "Yes appends the host name as a whole entry" '<local>;x.signbridge.localhost;signbridge.localhost' \
  "$(wait_for '<local>;x.signbridge.localhost;signbridge.localhost' get_override)"
sleep 1.5
check "the bridge's own write asks nothing" 0 "$(helper "$work/d1" dialogs)"

wait_log "Starting registry monitor..." || { echo "FAIL the proxy monitor did not start"; failures=$((failures + 1)); }
set_override 'a;b;'
answer=$(helper "$work/a3" answer no 60000)
[ "$answer" != NONE ] && echo "ok   the next change asks" || { echo "FAIL no question after a change"; failures=$((failures + 1)); }
check "No leaves the value as it was" 'a;b;' "$(get_override)"

echo "== tray and window"
sleep 0.5
shot "$shots/tray_error.png"
check "window hidden after start-up" "visible=0 tabs=1" "$(helper "$work/s1" state)"

LC_ALL=$wine_lc "$WINE64" "$work/$name.exe" >/dev/null 2>&1
check "a second start shows the window" "visible=1 tabs=1" "$(wait_for "visible=1 tabs=1" state)"
alive && echo "ok   the first instance still runs" || { echo "FAIL the first instance ended"; failures=$((failures + 1)); }
contains "the second start logged its hand-over" "Another instance is running! Exiting..." <(logs)
shot "$shots/status_page.png"

helper "$work/c1" click 100 10 >/dev/null
sleep 0.5
shot "$shots/settings_page.png"

helper "$work/c2" close >/dev/null
check "closing only hides the window" "visible=0 tabs=1" "$(wait_for "visible=0 tabs=1" state)"

LC_ALL=$wine_lc "$WINE64" "$work/$name.exe" EXIT >/dev/null 2>&1
check "EXIT only shows the window" "visible=1 tabs=1" "$(wait_for "visible=1 tabs=1" state)"
alive && echo "ok   EXIT does not end the bridge" || { echo "FAIL EXIT ended the bridge"; failures=$((failures + 1)); }

LC_ALL=$wine_lc "$WINE64" "$work/$name.exe" exit >/dev/null 2>&1
for _ in $(seq 1 600); do alive || break; sleep 0.1; done
alive && { echo "FAIL exit did not end the bridge"; failures=$((failures + 1)); } || { echo "ok   exit ends the bridge"; pid=""; }
contains "the proxy monitor stopped at the end" "Registry monitor stopped." <(logs)

echo "screenshots: $shots"
echo "failures: $failures"
[ "$failures" -eq 0 ]
