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
helper_why="$work/helper_why.txt"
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
  [ -n "${KEEP_GUI:-}" ] || rm -rf "${work_main:-$work}"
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
wait_log "Domain not found in proxy overrides!" || { echo "FAIL no proxy check"; logs; wine_processes; exit 1; }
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
check "the next change asks again" \
  $'Подтверждение\nИзменились настройки исключений прокси.\r\nДобавить криптоплагин в список исключений прокси?' "$answer"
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

echo "== a consent question over HTTPS whose page goes"
# A bridge of its own with OpenSSL, on free ports: a page's request asks about
# its domain; while the box is on screen the client sends its body and then
# its TLS close alert (unread by the bridge, which is still asking). The box
# is withdrawn (closed as No) and the domain not remembered.
ossl=$(sed -n 's/^SB_OPENSSL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" | head -n1)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }
tls="$work/tls"
mkdir -p "$tls"
cp "$exe" "$tls/$name.exe"
cp "$ossl"/libssl-3*.dll "$ossl"/libcrypto-3*.dll "$tls/"
HP=$(free_port) SP=$(free_port)
printf '[Server]\r\nIdleTime=0\r\nProxyMonitor=0\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n[Log]\r\nFileName=%s\r\n' \
  "$HP" "$SP" "$(winpath "$tls/bridge.log")" >"$tls/$name.ini"
work_main=$work work=$tls
(cd "$tls" && on_desktop "$desk" "$(winpath "$tls/$name.exe")" >"$tls/stdout.txt" 2>&1) &
pid=$!
wait_log "Listening on 127.0.0.1:$SP" || { echo "FAIL the HTTPS server did not start"; logs; wine_processes; failures=$((failures + 1)); }
python3 - "$SP" "$build/tls/ssl_ca.pem" "$tls/go" >"$tls/client.txt" 2>&1 <<'PY' &
import os, socket, ssl, sys, time
port, ca, go = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="signbridge.localhost")
t.sendall(b"POST / HTTP/1.1\r\nHost: signbridge.localhost\r\nOrigin: https://tls-gone.example\r\n"
          b"Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n")
while not os.path.exists(go):
    time.sleep(0.1)
t.sendall(b"hello")
t.settimeout(60)
try:
    t.unwrap()  # the close alert
    print("close alert sent")
except (OSError, ssl.SSLError) as e:
    print("close alert sent; the bridge's end:", e)
t.close()
PY
client=$!
check "the question is on screen" 1 "$(wait_for 1 helper "$tls/d1" dialogs)"
touch "$tls/go"
check "the question goes when its page has gone" 0 "$(wait_for 0 helper "$tls/d2" dialogs)"
wait "$client"
contains "... withdrawn, says the log" "Trusted domain question WITHDRAWN (the page has gone): tls-gone.example" <(logs)
check "... and the domain is not remembered" 0 "$(grep -c 'tls-gone.example' "$tls/$name.ini")"
LC_ALL=$wine_lc "$WINE64" "$tls/$name.exe" exit >/dev/null 2>&1
for _ in $(seq 1 600); do alive || break; sleep 0.1; done
alive && { echo "FAIL exit did not end the second bridge"; failures=$((failures + 1)); } || pid=""
work=$work_main

echo "screenshots: $shots"
echo "failures: $failures"
[ "$failures" -eq 0 ]
