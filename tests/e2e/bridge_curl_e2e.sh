#!/usr/bin/env bash
# Starts signbridge.exe under wine64 with the stand-in plug-in on free
# loopback ports and checks its answers with curl.
#   bridge_curl_e2e.sh BUILD_DIR SOURCE_DIR OPENSSL_DIR SIGNBRIDGE_EXE PLUGIN_DLL PLUGIN_NOEXECUTE_DLL LONG_DEADLINE_EXE
# LONG_DEADLINE_EXE: a test build of the program whose request deadline is
# ten minutes (for the flood whose replies are judged by order).
# SB_VERSION (set by CTest): the project version the program's resource carries.
set -uo pipefail
build=$1 src=$2 ossl=$3 exe=$4 plugin=$5 plugin_noexec=$6 exe_long_deadline=$7
version=${SB_VERSION:?the project version}
. "$(dirname "${BASH_SOURCE[0]}")/bridge_e2e_common.sh"
work=$(mktemp -d /tmp/sb_e2e.XXXXXX)
name="sbe2e$$"
trickle_pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$trickle_pid" ] && kill "$trickle_pid" 2>/dev/null
  [ -n "${KEEP_E2E:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

make_dir() {  # make_dir DIR PLUGIN [MORE Server_HTTPS LINES]
  mkdir -p "$1"
  cp "$exe" "$1/$name.exe"
  cp "$2" "$1/npNorvikPlugin.dll"
  cp "$ossl"/libssl-3*.dll "$ossl"/libcrypto-3*.dll "$1/"
  printf '[Server]\r\nDomains=trusted.example;other.example:8443\r\nIdleTime=0\r\nProxyMonitor=0\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n%s[Log]\r\nFileName=%s\r\n' \
    "$HP" "$SP" "${3:+$3$'\n'}" "$(winpath "$1/bridge.log")" >"$1/$name.ini"
}

HP=$(free_port) SP=$(free_port)
main="$work/main"
make_dir "$main" "$plugin"
export NPSTANDIN_JOURNAL="$(winpath "$main/journal.txt")"
temp_dir="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/Temp"
[ -d "$temp_dir" ] || temp_dir=$(find "$WINEPREFIX/drive_c/users" -maxdepth 2 -iname temp -type d | head -n1)
before_tmp=$(ls "$temp_dir" 2>/dev/null | grep -c '^sb.*\.tmp$')

start_bridge "$main" || exit 1
H="http://127.0.0.1:$HP/"
S="https://$host:$SP/"
TLS=(--cacert "$ca" --resolve "$host:$SP:127.0.0.1")

echo "== bodies no route takes"
# An unknown path, a method the path has no route for and the status page,
# two requests each announcing the largest body and sending none of it: each
# is answered without a byte of its body read (a server that waited for the
# body would leave curl without a reply until its time-out), and a trusted
# command sent while they are open is served.
for url in "$H" "$S"; do
  t=(); [ "$url" = "$S" ] && t=("${TLS[@]}")
  for req in "POST x 404" "PUT / 405" "GET / 200"; do
    read -r method path code <<<"$req"
    [ "$path" = / ] && path=""
    nb=()
    for i in 1 2; do
      "${CURL[@]}" "${t[@]}" -o /dev/null -w '%{http_code}' -X "$method" -H 'Origin: https://evil.example' \
        -H 'Content-Type: text/plain' -H 'Content-Length: 67108864' "$url$path" >"$work/nb_$i" 2>/dev/null &
      nb+=($!)
    done
    check "$method ${url%%:*}://.../$path with a body announced and not sent: trusted POST beside it" "200:beside" \
      "$("${CURL[@]}" "${t[@]}" -o "$work/nbb" -w '%{http_code}' -H 'Origin: https://trusted.example' \
         --data-binary beside "$url"):$(cat "$work/nbb")"
    wait "${nb[@]}"
    check "$method ${url%%:*}://.../$path with a body announced and not sent" "$code $code" \
      "$(cat "$work/nb_1") $(cat "$work/nb_2")"
  done
done

echo "== HTTP"
"${CURL[@]}" -D "$work/h1" -o "$work/b1" -H 'Origin: https://trusted.example' --data-binary 'hello bridge' "$H"
tr -d '\r' <"$work/h1" >"$work/h1n"
check "trusted POST: status line" "HTTP/1.0 200" "$(sed -n 1p "$work/h1n")"
check "trusted POST: header order" \
  "Access-Control-Allow-Origin: https://trusted.example|Access-Control-Allow-Headers: content-type, x-compress|Content-Type: text/html; charset=utf-8|Content-length: 12|Connection: close" \
  "$(sed -n 2,6p "$work/h1n" | paste -sd '|')"
check "trusted POST: Date and Server lines" "Date: |Server: $name/$version" \
  "$(sed -n 7,8p "$work/h1n" | sed 's/^Date: .*/Date: /' | paste -sd '|')"
check "trusted POST: reply" "hello bridge" "$(cat "$work/b1")"

for o in 'https://evil.example' 'null' 'https://trusted.example.evil.example' 'https://eviltrusted.example' \
         'https://evil.example/trusted.example' 'file://' ''; do
  check "Origin [$o] refused" 403 "$(http_status "$H" -H "Origin: $o" --data-binary x)"
done
check "no Origin and no Referer refused" 403 "$(http_status "$H" --data-binary x)"
check "trusted Origin with untrusted Referer refused" 403 \
  "$(http_status "$H" -H 'Origin: https://trusted.example' -e 'https://evil.example/p' --data-binary x)"
check "trusted Referer alone accepted" 200 "$(http_status "$H" -e 'https://other.example/page' --data-binary x)"

"${CURL[@]}" -D "$work/h2" -o /dev/null -X OPTIONS -H 'Origin: https://other.example:8443' \
  -H 'Access-Control-Request-Method: POST' -H 'Access-Control-Request-Headers: content-type' "$H"
tr -d '\r' <"$work/h2" >"$work/h2n"
check "pre-flight: status" "HTTP/1.0 200" "$(sed -n 1p "$work/h2n")"
contains "pre-flight: allow origin" "Access-Control-Allow-Origin: https://other.example:8443" "$work/h2n"
contains "pre-flight: allow headers" "Access-Control-Allow-Headers: content-type, x-compress" "$work/h2n"
check "pre-flight from an untrusted page" 403 "$(http_status "$H" -X OPTIONS -H 'Origin: https://evil.example')"

check "GET /index.html" 404 "$(http_status "${H}index.html")"
check "PUT /" 405 "$(http_status "$H" -X PUT -H 'Origin: https://trusted.example' --data-binary x)"
"${CURL[@]}" -o "$work/status.html" "$H"
contains "status page heading" "<b>Norvik Plugin Host</b><br/><pre>" "$work/status.html"
contains "status page: servers" "Режим: HTTP/HTTPS" "$work/status.html"
contains "status page: the program's version" "Версия хост-приложения: $version" "$work/status.html"
contains "status page: plug-in" "Библиотека: " "$work/status.html"
contains "status page: OpenSSL" "Библиотеки OpenSSL загружены:" "$work/status.html"

echo "== plug-in outcomes"
T=(-H 'Origin: https://trusted.example')
check "phase 1 fails" 500 "$(http_status "$H" "${T[@]}" --data-binary '#fail1')"
check "phase 2 fails" 500 "$(http_status "$H" "${T[@]}" --data-binary '#fail2')"
check "size 0" "200:0" "$("${CURL[@]}" -o /dev/null -w '%{http_code}:%{size_download}' "${T[@]}" --data-binary '#zero' "$H")"
check "short phase-2 write keeps the phase-1 size, zero-filled" "200:6:616200000000" \
  "$("${CURL[@]}" -o "$work/b3" -w '%{http_code}:%{size_download}' "${T[@]}" --data-binary '#short:6' "$H"):$(od -An -tx1 "$work/b3" | tr -d ' \n')"
check "fault inside the plug-in" 500 "$(http_status "$H" "${T[@]}" --data-binary '#raise')"
check "the bridge still answers after the fault" 200 "$(http_status "$H" "${T[@]}" --data-binary 'again')"
check "large reply" "200:1000000" \
  "$("${CURL[@]}" -o /dev/null -w '%{http_code}:%{size_download}' "${T[@]}" --data-binary '#large:1000000' "$H")"
check "body over the limit refused" 413 \
  "$(http_status "$H" "${T[@]}" -H 'Content-Length: 100000000' --data-binary x)"
check "secret command" 200 "$(http_status "$H" "${T[@]}" --data-binary 'PIN=98765-not-for-the-log')"

echo "== many requests at once"
curls=()
for i in $(seq 1 16); do
  "${CURL[@]}" -o "$work/c$i" "${T[@]}" --data-binary "#sleep:2000:reply-$i" "$H" &
  curls+=($!)
done
wait "${curls[@]}"
ok=0
for i in $(seq 1 16); do [ "$(cat "$work/c$i" 2>/dev/null)" = "reply-$i" ] && ok=$((ok + 1)); done
check "every concurrent request got its own reply" 16 "$ok"

max=$(tr -d '\r' <"$main/journal.txt" | grep '^max_concurrent=' | cut -d= -f2)
[ "${max:-0}" -ge 2 ] && echo "ok   the plug-in ran commands at once ($max)" || { echo "FAIL max_concurrent=$max"; failures=$((failures + 1)); }

echo "== a second bridge whose HTTP port is taken"
second="$work/second"
main_hp=$HP main_sp=$SP
SP=$(free_port)
make_dir "$second" "$plugin"
mv "$second/$name.exe" "$second/${name}b.exe"
mv "$second/$name.ini" "$second/${name}b.ini"
(cd "$second" && LC_ALL=$wine_lc exec "$WINE64" "$second/${name}b.exe" >"$second/stdout.txt" 2>&1) &
second_pid=$!
code=000
for _ in $(seq 1 600); do
  code=$(http_status "https://$host:$SP/" --cacert "$ca" --resolve "$host:$SP:127.0.0.1")
  [ "$code" = 200 ] && break
  sleep 0.2
done
check "its HTTPS listener still serves" 200 "$code"
(cd "$second" && LC_ALL=$wine_lc "$WINE64" "$second/${name}b.exe" exit >/dev/null 2>&1)
wait "$second_pid"
cat "$second"/bridge*.log >"$second/all.log"
contains "the taken port is logged" "Socket error (10048)" "$second/all.log"
HP=$main_hp SP=$main_sp

echo "== HTTPS"
"${CURL[@]}" "${TLS[@]}" -D "$work/h4" -o "$work/b4" -H 'Origin: https://trusted.example' --data-binary 'over tls' "$S"
check "HTTPS trusted POST" "HTTP/1.0 200|over tls" "$(head -n1 "$work/h4" | tr -d '\r')|$(cat "$work/b4")"
check "HTTPS untrusted Origin" 403 "$(http_status "$S" "${TLS[@]}" -H 'Origin: https://evil.example' --data-binary x)"
check "HTTPS pre-flight" 200 "$(http_status "$S" "${TLS[@]}" -X OPTIONS -H 'Origin: https://trusted.example')"
check "HTTPS status page" 200 "$(http_status "$S" "${TLS[@]}")"
check "HTTPS without the CA fails the client's check" 000 "$(http_status "$S" --resolve "$host:$SP:127.0.0.1")"
check "a client that fails the handshake gets no reply" 000 "$(http_status "http://127.0.0.1:$SP/")"
for _ in $(seq 1 300); do cat "$main"/bridge*.log | grep -qF "Error while accepting SSL connection (" && break; sleep 0.1; done
cat "$main"/bridge*.log >"$main/all.log"
contains "failed handshake logged" "Error while accepting SSL connection (" "$main/all.log"
now_tmp=$(ls "$temp_dir" | grep -c '^sb.*\.tmp$')
check "three TLS files written" 3 "$((now_tmp - before_tmp))"
# Deleting the material makes the next connection write it again.
find "$temp_dir" -maxdepth 1 -name 'sb*.tmp' -newer "$main/$name.ini" -delete
check "HTTPS after the files were deleted" 200 "$(http_status "$S" "${TLS[@]}" -H 'Origin: https://trusted.example' --data-binary x)"

echo "== shut-down"
# Two connections that never finish their request are still open at the end.
exec 5<>"/dev/tcp/127.0.0.1/$HP" 6<>"/dev/tcp/127.0.0.1/$HP"
printf 'POST / HTTP/1.0\r\n' >&5
printf 'POST / HTTP/1.0\r\n' >&6
# Until the bridge has taken both in: its listeners' accept queues (one on
# each loopback address) are empty.
for _ in $(seq 1 300); do
  [ "$(ss -Hltn "sport = :$HP" | awk '{n += $2} END {print n + 0}')" = 0 ] && break
  sleep 0.1
done
deadline_lines() { cat "$main"/bridge*.log | grep -c "Request deadline passed"; }
deadlines_before=$(deadline_lines)
started=$SECONDS
stop_bridge "$main"
exec 5<&- 6<&-
# The end of the program closes them, not their request deadline (20 s after
# their first bytes), which would log its own line.
check "open connections end with the program, not at their deadline ($((SECONDS - started)) s)" \
  "$deadlines_before" "$(deadline_lines)"
cat "$main"/bridge*.log >"$main/all.log"
contains "open connections logged at the end" "Server threads cleanup: 2 threads." "$main/all.log"
contains "the log's VersionInfo names the program's version" "  Version:      $version" "$main/all.log"
check "every TLS file deleted at exit" "$before_tmp" "$(ls "$temp_dir" | grep -c '^sb.*\.tmp$')"
journal=$(tr -d '\r' <"$main/journal.txt")
check "WS_Shutdown called once" "shutdown=1" "$(grep '^shutdown=' <<<"$journal")"
check "no call after WS_Shutdown" "calls_after_shutdown=0" "$(grep '^calls_after_shutdown=' <<<"$journal")"
check "calls inside a single-threaded apartment" "not_sta=0" "$(grep '^not_sta=' <<<"$journal")"
lacks "bodies stay out of the log" "98765-not-for-the-log" "$main/all.log"
lacks "replies stay out of the log" "hello bridge" "$main/all.log"

echo "== TLS material named in the settings"
own="$work/own"
HP=$(free_port) SP=$(free_port)
mkdir -p "$own/tls"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout "$own/tls/ca.key" -out "$own/tls/ca.pem" \
  -subj "/CN=own test CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$own/tls/plain.key" -out "$own/tls/req.csr" -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=DNS:%s\n' "$host" >"$own/tls/ext.cnf"
openssl x509 -req -in "$own/tls/req.csr" -CA "$own/tls/ca.pem" -CAkey "$own/tls/ca.key" -CAcreateserial -days 2 \
  -out "$own/tls/cert.pem" -extfile "$own/tls/ext.cnf" 2>/dev/null
openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$own/tls/plain.key" -out "$own/tls/key.pem" -passout pass:own-pass-phrase
make_dir "$own" "$plugin" "$(printf 'CertificateFile=%s\r\nPrivateKeyFile=%s\r\nKeyPassPhrase=own-pass-phrase\r\n' \
  "$(winpath "$own/tls/cert.pem")" "$(winpath "$own/tls/key.pem")")"
start_bridge "$own" || exit 1
check "HTTPS with the settings' own certificate and key" 200 \
  "$(http_status "https://$host:$SP/" --cacert "$own/tls/ca.pem" --resolve "$host:$SP:127.0.0.1")"
check "the built-in CA does not verify it" 000 \
  "$(http_status "https://$host:$SP/" --cacert "$ca" --resolve "$host:$SP:127.0.0.1")"
stop_bridge "$own"

echo "== plug-in without WS_Execute"
other="$work/noexec"
HP=$(free_port) SP=$(free_port)
make_dir "$other" "$plugin_noexec"
start_bridge "$other" || exit 1
check "command refused with 500" 500 "$(http_status "http://127.0.0.1:$HP/" "${T[@]}" --data-binary x)"
stop_bridge "$other"
cat "$other"/bridge*.log >"$other/all.log"
contains "load failure logged" "Failed to load procedures from npNorvikPlugin.dll" "$other/all.log"

echo "== floods of connections"
# Bridges as installed, without a log file (the traffic log writes every
# record through one lock and reopens the file for each; a flood would
# measure that), each under a name of its own (one instance per name).
quiet_ini() {  # quiet_ini DIR: the settings without a log file
  printf '[Server]\r\nDomains=trusted.example\r\nIdleTime=0\r\nProxyMonitor=0\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n' \
    "$HP" "$SP" >"$1/$name.ini"
}
base_name=$name
flood="python3 $src/tests/e2e/flood_client.py"
# The program as shipped, for clients that trickle (below).
trickled="$work/trickle"
name="${base_name}t"
HP=$(free_port) SP=$(free_port)
trickle_hp=$HP trickle_sp=$SP
make_dir "$trickled" "$plugin"
quiet_ini "$trickled"
start_bridge "$trickled" || exit 1
trickle_pid=$pid
# The floods go to the test build whose request deadline is ten minutes: a
# busy machine may take longer than the program's own 20 s to take a flood
# in, and the server must end none of the held connections by itself while
# the order of the replies is judged (the flood client closes them).
floodd="$work/flood"
name="${base_name}f"
HP=$(free_port) SP=$(free_port)
make_dir "$floodd" "$plugin"
cp "$exe_long_deadline" "$floodd/$name.exe"
quiet_ini "$floodd"
start_bridge "$floodd" || exit 1
threads() { awk '/^Threads:/{print $2}' "/proc/$pid/status"; }
# Clients that trickle one byte a second, over HTTP and into the TLS
# handshake, run beside the floods against the program as shipped: each is
# closed at the request deadline (20 s), never before; without a deadline
# they would go on until they give up (90 s).
$flood trickle "$trickle_hp" 90 http >"$work/trickle_http" 2>&1 &
trickle_http=$!
$flood trickle "$trickle_sp" 90 tls >"$work/trickle_tls" 2>&1 &
trickle_tls=$!
# The idle figure: connection threads beyond the kept ones have left.
sleep 6
idle_threads=$(threads)
# The bridge takes them in first (a thread each), then a page posts.
out=$($flood idle "$HP" 1000 https://trusted.example "$pid" 2>&1)
echo "     $out"
check "1000 idle connections held open" "open=1000" "$(grep -o 'open=[0-9]*' <<<"$out")"
check "a trusted POST beside them is answered 200" "status=200" "$(grep -o 'status=[^ ]*' <<<"$out")"
# ... before the server had ended any of them: served behind them, it would
# have waited until the server ended held connections at their request
# deadline, and those are closed when its answer comes (with the deadline
# ten minutes off, no answer comes within the client's wait of 60 s).
check "... sent while every idle connection was held" "closed_before=0" "$(grep -o 'closed_before=[0-9]*' <<<"$out")"
check "... answered while every idle connection was still held" "status=200 closed=0" \
  "$(grep -o 'status=[^ ]*' <<<"$out") $(grep -o ' closed=[0-9]*' <<<"$out" | tr -d ' ')"
out=$($flood burst "$HP" 1000 https://trusted.example 2>&1)
echo "     $out"
check "1000 trusted POSTs at once: each gets its own reply, none 503" "own=1000 busy=0 other=0" "$(head -n1 <<<"$out" | cut -d' ' -f1-3)"
# (Up to two threads of Wine's own may come and go meanwhile; a thousand
# threads leaving takes a while on a busy machine.)
now_threads=$(threads)
for _ in $(seq 1 180); do
  now_threads=$(threads)
  [ "$now_threads" -le "$((idle_threads + 2))" ] && break
  sleep 0.5
done
[ "$now_threads" -le "$((idle_threads + 2))" ] && echo "ok   threads back to the idle figure ($now_threads, idle $idle_threads)" ||
  { echo "FAIL threads: $now_threads, idle figure $idle_threads"; failures=$((failures + 1)); }
wait "$trickle_http" "$trickle_tls"
for kind in http tls; do
  after=$(grep -o 'closed_after=[^ ]*' "$work/trickle_$kind" | cut -d= -f2)
  if [ "$after" != never ] && awk -v a="${after:-0}" 'BEGIN{exit !(a >= 19.5 && a < 90)}'; then
    echo "ok   a $kind client sending a byte a second is closed at the deadline (${after} s)"
  else
    echo "FAIL a $kind client sending a byte a second: closed after ${after:-?} s"; cat "$work/trickle_$kind"
    failures=$((failures + 1))
  fi
done
stop_bridge "$floodd"
name="${base_name}t" pid=$trickle_pid
stop_bridge "$trickled"
trickle_pid=""

echo "failures: $failures"
[ "$failures" -eq 0 ]
