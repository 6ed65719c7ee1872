#!/usr/bin/env bash
# A real browser against the bridge: headless Chromium opens a page served on
# loopback that posts commands with fetch (simple and pre-flighted, over HTTP
# and HTTPS) and shows the plug-in's replies; a page of an untrusted site is
# refused after the user says No to the consent question.
#   browser_e2e.sh BUILD_DIR SOURCE_DIR OPENSSL_DIR SIGNBRIDGE_EXE PLUGIN_DLL GUI_HELPER_EXE
set -uo pipefail
build=$1 src=$2 ossl=$3 exe=$4 plugin=$5 helper=$6
here="$src/tests/e2e/browser"
browser=$(command -v chromium || true)
# scripts/setup installs Chromium: under CI its absence is a failure; by hand
# the test is reported skipped (exit code 77, CTest's SKIP_RETURN_CODE here).
if [ -z "$browser" ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAILED: Debian's chromium is not installed (scripts/setup installs it; CI runs scripts/setup)"
    exit 1
  fi
  echo "SKIP: Debian's chromium is not installed (scripts/setup installs it)"
  exit 77
fi
. "$src/tests/signbridge/gui/gui_common.sh"

shots="$build/browser-shots"
mkdir -p "$shots"
work=$(mktemp -d /tmp/sb_browser.XXXXXX)
helper_why="$work/helper_why.txt"
name="sbbr$$"
desk="sbbr$$"
pid="" server_pid=""
cleanup() {
  if [ -n "$pid" ]; then
    (cd "$work" && LC_ALL=$wine_lc timeout 20 "$WINE64" "$work/$name.exe" exit >/dev/null 2>&1)
    kill "$pid" 2>/dev/null
  fi
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  stop_display
  [ -n "${KEEP_BROWSER:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
logs() { cat "$work"/bridge*.log 2>/dev/null; }

start_display
HP=$(free_port) SP=$(free_port)
cp "$exe" "$work/$name.exe"
cp "$plugin" "$work/npNorvikPlugin.dll"
cp "$ossl"/libssl-3*.dll "$ossl"/libcrypto-3*.dll "$work/"
printf '[Server]\r\nDomains=trusted.test\r\nIdleTime=0\r\nProxyMonitor=0\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n[Log]\r\nFileName=%s\r\n' \
  "$HP" "$SP" "$(winpath "$work/bridge.log")" >"$work/$name.ini"
(cd "$work" && on_desktop "$desk" "$(winpath "$work/$name.exe")" >"$work/stdout.txt" 2>&1) &
pid=$!
for _ in $(seq 1 600); do
  [ "$(curl -s --noproxy '*' -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$HP/")" = 200 ] && break
  sleep 0.2
done

mkdir -p "$work/reports"
python3 "$here/page_server.py" "$work/page.port" "$here/page.html" "$work/reports" &
server_pid=$!
for _ in $(seq 1 1200); do [ -s "$work/page.port" ] || ! kill -0 "$server_pid" 2>/dev/null && break; sleep 0.1; done
[ -s "$work/page.port" ] || { echo "FAIL the page server gave no port"; exit 1; }
PP=$(cat "$work/page.port")

# The browser trusts the bridge's built-in certificate by its public key.
spki=$(openssl x509 -pubkey -noout -in "$build/tls/ssl_certificate.pem" | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)

# open_page SITE NAME: the page of SITE in a fresh headless browser; waits for its report.
open_page() {
  local site=$1 page=$2
  rm -f "$work/reports/$page.json"
  timeout 90 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile-$page" --window-size=800,600 \
    --host-resolver-rules="MAP $site 127.0.0.1, MAP signbridge.localhost 127.0.0.1" \
    --ignore-certificate-errors-spki-list="$spki" --virtual-time-budget=30000 \
    --screenshot="$shots/$page.png" \
    "http://$site:$PP/page.html?hp=$HP&sp=$SP&name=$page" >"$work/chromium-$page.txt" 2>&1 &
  local bpid=$!
  for _ in $(seq 1 600); do [ -s "$work/reports/$page.json" ] && break; sleep 0.1; done
  wait "$bpid" 2>/dev/null
  cat "$work/reports/$page.json" 2>/dev/null || { echo "no report"; tail -5 "$work/chromium-$page.txt"; }
}
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], "?"))' "$work/reports/$1.json" "$2" 2>/dev/null; }

echo "== a trusted page"
open_page trusted.test trusted >/dev/null
for c in http_simple http_preflight https_simple https_preflight; do
  check "$c: the plug-in's reply" "200:cmd ${c/_/ }" "$(field trusted "$c")"
done

echo "== an untrusted page (the user says No)"
# Every request of the page asks again after a No: answer until the page reports.
# A wait: a helper call that writes nothing is told of after it, once.
rm -f "$helper_why"
(in_wait=1
for _ in $(seq 1 30); do
  [ -s "$work/reports/untrusted.json" ] && break
  r=$(helper "$work/answer" answer no 3000)
  [ "$r" != NONE ] && printf '%s\n' "$r" >>"$work/answer.txt"
done) &
answer_pid=$!
open_page untrusted.test untrusted >/dev/null
wait "$answer_pid"
contains "the consent question names the page" 'Страница "http://untrusted.test:' "$work/answer.txt"
grep -qF 'Страница "http://untrusted.test:' "$work/answer.txt" 2>/dev/null ||
  { [ -s "$helper_why" ] && cat "$helper_why" >&2; wine_processes; }
for c in http_simple https_simple; do
  r=$(field untrusted "$c")
  case "$r" in 200:*) echo "FAIL $c: an untrusted page got a reply ($r)"; failures=$((failures + 1)) ;;
    *) echo "ok   $c refused ($r)" ;; esac
done
contains "refusal logged" "Trusted domain CANCELED: untrusted.test" <(logs)

echo "== consent over HTTP (curl)"
post() {  # post ORIGIN: the status of a command from a page of ORIGIN
  curl -s --noproxy '*' -m 60 -o /dev/null -w '%{http_code}' -H "Origin: $1" --data-binary cmd "http://127.0.0.1:$HP/"
}
ini() { tr -d '\r' <"$work/$name.ini"; }
(helper "$work/c1" answer yes 60000 >"$work/c1.txt") &
hpid=$!
check "Yes gives 200" 200 "$(post https://new.test)"
wait "$hpid"
check "the exact question" $'Подтверждение\nСтраница "https://new.test" пытается получить доступ к крипто-плагину.\r\nРазрешить и добавить домен "new.test" в список доверенных?' "$(cat "$work/c1.txt")"
# The save follows the answer on the bridge's window thread.
for _ in $(seq 1 300); do ini | grep -q '^Domains=trusted.test;new.test$' && break; sleep 0.1; done
ini | grep -q '^Domains=trusted.test;new.test$' && echo "ok   the domain is saved" || { echo "FAIL Domains: $(ini | grep Domains)"; failures=$((failures + 1)); }
(helper "$work/c2" answer no 60000 >/dev/null) &
hpid=$!
check "No gives 403" 403 "$(post https://refused.test)"
wait "$hpid"
ini | grep -q 'refused.test' && { echo "FAIL a refused domain was saved"; failures=$((failures + 1)); } || echo "ok   nothing saved after No"
post https://twice.test >"$work/t1" &
t1=$!
post https://twice.test >"$work/t2" &
t2=$!
check "two requests from one new domain: one question" "Подтверждение" "$(helper "$work/c3" answer yes 60000 | head -n1)"
wait "$t1" "$t2"
check "both requests served" "200 200" "$(cat "$work/t1") $(cat "$work/t2")"
check "no second question" 0 "$(helper "$work/c4" dialogs)"

echo "screenshots: $shots"
echo "failures: $failures"
[ "$failures" -eq 0 ]
