#!/usr/bin/env bash
# Who reaches signbridge.exe and what it loads, under wine64 with the stand-in
# plug-in: both loopback addresses served and held (curl, Linux sockets), a
# Windows client program of the same session served, a port held on [::1] at
# start reported, and a plug-in and OpenSSL planted in the current folder not
# loaded.
#   bridge_access_e2e.sh BUILD_DIR SOURCE_DIR OPENSSL_DIR SIGNBRIDGE_EXE PLUGIN_DLL CLIENT_EXE
set -uo pipefail
build=$1 src=$2 ossl=$3 exe=$4 plugin=$5 client=$6
. "$(dirname "${BASH_SOURCE[0]}")/bridge_e2e_common.sh"
work=$(mktemp -d /tmp/sb_access.XXXXXX)
name="sbacc$$"
holder=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "${KEEP_E2E:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A port free on both 127.0.0.1 and [::1].
free_port() {
  python3 - <<'PY'
import socket
while True:
    a = socket.socket(socket.AF_INET); a.bind(("127.0.0.1", 0)); port = a.getsockname()[1]
    b = socket.socket(socket.AF_INET6)
    try:
        b.bind(("::1", port))
    except OSError:
        a.close(); b.close(); continue
    a.close(); b.close(); print(port); break
PY
}
# can_bind FAMILY ADDRESS PORT: "free" when a Linux program could listen there, "taken" otherwise.
can_bind() {
  python3 -c 'import socket,sys
s = socket.socket(socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET)
try:
    s.bind((sys.argv[2], int(sys.argv[3]))); s.listen(); print("free")
except OSError:
    print("taken")' "$@"
}
make_dir() {  # make_dir DIR [with-libraries]
  mkdir -p "$1"
  cp "$exe" "$1/$name.exe"
  if [ "${2:-}" = with-libraries ]; then
    cp "$plugin" "$1/npNorvikPlugin.dll"
    cp "$ossl"/libssl-3*.dll "$ossl"/libcrypto-3*.dll "$1/"
  fi
  printf '[Server]\r\nDomains=trusted.example\r\nIdleTime=0\r\nProxyMonitor=0\r\n[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n[Log]\r\nFileName=%s\r\n' \
    "$HP" "$SP" "$(winpath "$1/bridge.log")" >"$1/$name.ini"
}
T=(-H 'Origin: https://trusted.example')

echo "== both loopback addresses"
HP=$(free_port) SP=$(free_port)
main="$work/main"
make_dir "$main" with-libraries
export NPSTANDIN_JOURNAL="$(winpath "$main/journal.txt")"
start_bridge "$main" || exit 1
for a in 127.0.0.1 '[::1]'; do
  check "HTTP POST over $a" "200:over $a" \
    "$("${CURL[@]}" -o "$work/b" -w '%{http_code}' "${T[@]}" --data-binary "over $a" "http://$a:$HP/"):$(cat "$work/b")"
  ip=${a#[}; ip=${ip%]}
  check "HTTPS POST over $a" "200:tls over $a" \
    "$("${CURL[@]}" -o "$work/b" -w '%{http_code}' --cacert "$ca" --resolve "$host:$SP:$ip" "${T[@]}" \
       --data-binary "tls over $a" "https://$host:$SP/"):$(cat "$work/b")"
done
for port in "$HP" "$SP"; do
  check "another program cannot listen on [::1]:$port" taken "$(can_bind 6 ::1 "$port")"
  check "another program cannot listen on 127.0.0.1:$port" taken "$(can_bind 4 127.0.0.1 "$port")"
done

echo "== a Windows client program in the same session"
for a in 127.0.0.1 ::1; do
  LC_ALL=$wine_lc "$WINE64" "$client" "$a" "$HP" https://trusted.example "windows client $a" >"$work/w" 2>"$work/w.err"
  tr -d '\r' <"$work/w" >"$work/wn"
  check "served over $a" "HTTP/1.0 200|windows client $a" "$(head -n1 "$work/wn")|$(tail -n1 "$work/wn")"
done
stop_bridge "$main"
cat "$main"/bridge*.log >"$main/all.log"
refused=$(grep -c 'Request refused: client' "$main/all.log")
check "no client was refused" 0 "$refused"
# Wine names no owners of connections: served as ever, and said once.
check "an owner that cannot be named is logged once" 1 \
  "$(grep -c 'Session check: the owner of a connection is not known' "$main/all.log")"
contains "both addresses held, logged" "Listening on 127.0.0.1:$HP, [::1]:$HP" "$main/all.log"

echo "== a port held on [::1] at start"
HP=$(free_port) SP=$(free_port)
held="$work/held"
make_dir "$held" with-libraries
python3 -c 'import socket,sys,time
s = socket.socket(socket.AF_INET6); s.bind(("::1", int(sys.argv[1]))); s.listen(); print("held", flush=True); time.sleep(600)' \
  "$HP" >"$work/holder.txt" &
holder=$!
for _ in $(seq 1 600); do grep -q held "$work/holder.txt" 2>/dev/null && break; sleep 0.1; done
start_bridge "$held" || exit 1
"${CURL[@]}" -o "$work/status.html" "http://127.0.0.1:$HP/"
contains "the status page shows the held port" "Сервер HTTP: ошибка сокета (10048) на [::1]:$HP - " "$work/status.html"
stop_bridge "$held"
kill "$holder" 2>/dev/null; holder=""
cat "$held"/bridge*.log >"$held/all.log"
contains "the log shows the held port" "Socket error (10048)" "$held/all.log"
contains "... on [::1]" "[::1]:$HP: " "$held/all.log"

echo "== a plug-in and OpenSSL planted in the current folder"
HP=$(free_port) SP=$(free_port)
prog="$work/prog" decoys="$work/decoys"
make_dir "$prog"
mkdir -p "$decoys"
cp "$plugin" "$decoys/npNorvikPlugin.dll"
cp "$ossl"/libssl-3*.dll "$ossl"/libcrypto-3*.dll "$decoys/"
export NPSTANDIN_JOURNAL="$(winpath "$decoys/journal.txt")"
start_bridge "$prog" "$decoys" || exit 1
"${CURL[@]}" -o "$work/status2.html" "http://127.0.0.1:$HP/"
contains "the plug-in is not loaded" "Библиотека не загружена!" "$work/status2.html"
contains "OpenSSL is not loaded" "Библиотеки OpenSSL не загружены!" "$work/status2.html"
check "a command is not handed to the planted plug-in" 500 "$(http_status "http://127.0.0.1:$HP/" "${T[@]}" --data-binary x)"
stop_bridge "$prog"
check "the planted plug-in never ran" absent "$([ -e "$decoys/journal.txt" ] && echo present || echo absent)"
cat "$prog"/bridge*.log >"$prog/all.log"
contains "the plug-in's load failure is logged" "Failed to load library npNorvikPlugin.dll" "$prog/all.log"

echo "failures: $failures"
[ "$failures" -eq 0 ]
