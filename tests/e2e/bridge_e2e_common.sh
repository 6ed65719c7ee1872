# Helpers of the bridge's end-to-end scripts (sourced): checks that count
# failures in $failures, Windows paths, curl's status code, and starting and
# stopping the bridge $name.exe (its process id in $pid; $HP its HTTP port,
# $WINE64 and $wine_lc below). Sourced right after the script has read $build
# and $src: the Wine environment of the build tree, its prefix ready; code page
# 1251 for the Windows programs only, the shell keeps its own locale.

export WINE_BUILD_DIR=$build
. "$src/cmake/wine-env.sh" 2>/dev/null
wine_test_prefix_ready
wine_lc=$LC_ALL
unset LC_ALL
host=signbridge.localhost
ca="$build/tls/ssl_ca.pem"
failures=0
pid=""

check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
contains() {  # contains DESCRIPTION NEEDLE FILE
  if grep -qF -- "$2" "$3"; then echo "ok   $1"; else echo "FAIL $1: [$2] not in $3"; cat "$3"; failures=$((failures + 1)); fi
}
lacks() {  # lacks DESCRIPTION NEEDLE FILE
  if grep -qF -- "$2" "$3"; then echo "FAIL $1: [$2] found in $3"; failures=$((failures + 1)); else echo "ok   $1"; fi
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

CURL=(curl -s --noproxy '*' -m 30)
http_status() {  # http_status URL [curl args...]: prints the status code
  local url=$1; shift
  "${CURL[@]}" -o /dev/null -w '%{http_code}' "$@" "$url"
}

# start_bridge DIR [CURRENT_DIR]: runs DIR's bridge in the background (in
# CURRENT_DIR, DIR by default) until it answers. Up to two minutes: the first
# start of a busy test run is slow.
start_bridge() {
  local dir=$1 cwd=${2:-$1}
  (cd "$cwd" && LC_ALL=$wine_lc exec "$WINE64" "$dir/$name.exe" >"$dir/stdout.txt" 2>&1) &
  pid=$!
  for _ in $(seq 1 600); do
    [ "$(http_status "http://127.0.0.1:$HP/")" = 200 ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "FAIL the bridge did not start"; cat "$dir/stdout.txt"
  failures=$((failures + 1))
  return 1
}
# stop_bridge DIR: a second start with "exit" ends the bridge; waits for it
# (a minute at most).
stop_bridge() {
  (cd "$1" && LC_ALL=$wine_lc "$WINE64" "$1/$name.exe" exit >/dev/null 2>&1)
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { pid=""; return 0; }
    sleep 0.2
  done
  echo "FAIL the bridge did not end"; failures=$((failures + 1))
  kill "$pid" 2>/dev/null; pid=""
}
