#!/usr/bin/env bash
# report_check.sh SOURCE_DIR: the bridge benchmark's verdicts and its listing
# of failed requests (bench/report.sh), fed recorded figures and traces in
# place of the load client's and the baseline's. A failed request of the
# bridge misses its target in any cell; a cell leaves the ratio target only
# when the baseline alone failed there and the ratio held; the smoke run fails
# on any failed request. The listing shows the baseline's steps of the failed
# connection only (not those of other connections from the same port), says
# when the baseline's trace may be incomplete, and counts what it leaves out.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$src/bench/report.sh"
# A locale whose decimal mark is a comma (scripts/setup makes it; the Wine
# tests run in it): the verdicts must not depend on the locale.
export LC_ALL=ru_RU.UTF-8
status=0
failures=""
fail() { failures+="FAIL $*"$'\n'; }

# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/     /'
    status=1
  fi
}

# figures FAILED RPS: one line of the load client for a server.
figures() { echo "ok=100 failed=$1 seconds=1.000 rps=$2 p50_ms=1.00 p99_ms=2.00 max_ms=3.00 first_error=${3:--}"; }

# run CELLS...: each cell "LABEL CONC BASE_FAILED BASE_RPS BRIDGE_FAILED BRIDGE_RPS"
# (or "LABEL CONC none": the client printed nothing), then the targets (or,
# with smoke=1, the smoke verdict); prints the verdict lines and FAIL lines.
run() {
  local spec label c bf brps rf rrps out
  failures=""
  report_start
  for spec in "$@"; do
    read -r label c bf brps rf rrps <<<"$spec"
    label=${label//_/ }
    if [ "$bf" = none ]; then
      out=""
    else
      out="$(figures "$bf" "$brps")"$'\n'"$(figures "$rf" "$rrps")"
    fi
    report_cell "$label" "$c" "$out" >/dev/null
  done
  if [ "${smoke:-0}" = 1 ]; then report_smoke; else report_targets; fi
  printf '%s' "$failures"
}

echo "== verdicts"
expect "both servers failed in a cell: the bridge's failures miss, and the cell's ratio is judged" \
"     holds:  bridge/baseline req/s >= 0.8 at every cell (lowest 2.50)
     missed: no failed request of the bridge in any cell (100 B at 16: 2)" \
  "$(run "100_B 1 0 400 0 1000" "100_B 16 2 500 2 1275")"
expect "the bridge failed where the baseline did not" \
"     holds:  bridge/baseline req/s >= 0.8 at every cell (lowest 1.50)
     missed: no failed request of the bridge in any cell (flood at 1000: 1, idle+1000 at 1: 3)" \
  "$(run "flood 1000 0 300 1 450" "idle+1000 1 0 100 3 200")"
expect "the baseline alone failed, the ratio held: the cell leaves the ratio target" \
"     holds:  bridge/baseline req/s >= 0.8 at every cell (lowest 2.00; not judged where only the baseline failed requests: 100 B at 16, 64 KiB at 64)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 0 500 0 1000" "100_B 16 2 500 0 1520" "64_KiB 64 1 100 0 90")"
expect "the baseline alone failed, the ratio is low: the bridge's own, judged" \
"     missed: bridge/baseline req/s >= 0.8 at every cell (lowest 0.50)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 0 500 0 1000" "100_B 16 2 1000 0 500")"
expect "no failure, a low ratio" \
"     missed: bridge/baseline req/s >= 0.8 at every cell (lowest 0.70)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 0 1000 0 700")"
expect "every cell left out: nothing to judge" \
"     missed: bridge/baseline req/s >= 0.8 at every cell (no cell to judge; not judged where only the baseline failed requests: 100 B at 1)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 1 500 0 1000")"
expect "a cell without figures fails the run" \
"     holds:  bridge/baseline req/s >= 0.8 at every cell (lowest 2.00)
     holds:  no failed request of the bridge in any cell
FAIL the load client gave no figures for 100 B at 16" \
  "$(run "100_B 1 0 500 0 1000" "100_B 16 none")"
expect "smoke: no failed request passes" "" "$(smoke=1 run "100_B 1 0 500 0 1000" "100_B 8 0 500 0 1000")"
expect "smoke: a failed request of the baseline fails the run" "FAIL bridge smoke run: 1 failed requests" \
  "$(smoke=1 run "100_B 1 0 500 0 1000" "100_B 8 1 500 0 1000")"
expect "smoke: a failed request of the bridge fails the run" "FAIL bridge smoke run: 2 failed requests" \
  "$(smoke=1 run "100_B 1 0 500 2 1000")"

echo "== the row of a cell"
report_start
expect "the row says who failed, and the first failures" \
"100 B      16 |      500.0     1.00     2.00       2 |     1275.0     1.00     2.00       1 |   2.55  (not a measure: baseline failed 2, bridge failed 1)
        baseline, first failure: recv: Connection reset by peer
        bridge, first failure: status: HTTP/1.0 503" \
  "$(report_cell "100 B" 16 "$(figures 2 500.0 recv:_Connection_reset_by_peer)"$'\n'"$(figures 1 1275.0 status:_HTTP/1.0_503)")"

echo "== the listing of failed requests"
# Port 40001 served a request of the baseline (ok), then a failed one, then
# another connection; 40002 failed at the bridge; 40003 and 40004 failed at
# the baseline, 40004 with no step of the baseline's.
t=1800000000000000
cat >"$work/client.trace" <<EOF
$((t + 500)) req port=7000 local=40001 connect=10 sent=20 first=300 end=400 bytes=200 result=ok
$((t + 1000)) req port=7000 local=40001 connect=10 sent=20 first=-1 end=10000 bytes=0 result=recv: Resource temporarily unavailable
$((t + 1100)) req port=8000 local=40002 connect=10 sent=20 first=-1 end=500 bytes=0 result=status: HTTP/1.0 503
$((t + 1200)) req port=7000 local=40003 connect=10 sent=20 first=-1 end=600 bytes=0 result=recv: Connection reset by peer
$((t + 1300)) req port=7000 local=40004 connect=-1 sent=-1 first=-1 end=50 bytes=0 result=connect: Connection refused
$((t + 20000)) req port=7000 local=40001 connect=10 sent=20 first=100 end=200 bytes=200 result=ok
EOF
cat >"$work/baseline.trace" <<EOF
$((t - 5)) listening port=7000
$((t + 510)) accepted peer=40001
$((t + 880)) closed peer=40001 rc=0 err=0
$((t + 1010)) accepted peer=40001
$((t + 1020)) thread peer=40001
$((t + 1150)) head peer=40001 bytes=100
$((t + 1220)) accepted peer=40003
$((t + 1230)) give-up peer=40003 why=head-recv n=-1 err=10054 have=0
$((t + 1240)) written
$((t + 12000)) give-up peer=40001 why=head-recv n=0 err=0 have=0
$((t + 20010)) accepted peer=40001
$((t + 20100)) closed peer=40001 rc=0 err=0
$((t + 30000)) written
EOF
printf 'ready\n' >"$work/baseline.txt"
listing=$(list_failed_requests "$work/client.trace" 7000 "$work/baseline.trace" $((t + 25000)) $$ "$work/baseline.txt")
expect "each failed request with the baseline's steps of its own connection" \
"        client:   $((t + 1000)) req port=7000 local=40001 connect=10 sent=20 first=-1 end=10000 bytes=0 result=recv: Resource temporarily unavailable
        baseline: +10 us accepted peer=40001
        baseline: +20 us thread peer=40001
        baseline: +150 us head peer=40001 bytes=100
        baseline: +11000 us give-up peer=40001 why=head-recv n=0 err=0 have=0 (after the client ended)
        client:   $((t + 1100)) req port=8000 local=40002 connect=10 sent=20 first=-1 end=500 bytes=0 result=status: HTTP/1.0 503
        client:   $((t + 1200)) req port=7000 local=40003 connect=10 sent=20 first=-1 end=600 bytes=0 result=recv: Connection reset by peer
        baseline: +20 us accepted peer=40003
        baseline: +30 us give-up peer=40003 why=head-recv n=-1 err=10054 have=0
        client:   $((t + 1300)) req port=7000 local=40004 connect=-1 sent=-1 first=-1 end=50 bytes=0 result=connect: Connection refused
        baseline: no step for port 40004 (it did not accept that connection)" "$listing"

printf 'ready\nerr:winsock:something Wine said\n' >"$work/baseline.txt"
true &
gone=$!
wait "$gone"
listing=$(list_max=2 list_failed_requests "$work/client.trace" 7000 "$work/baseline.trace" $((t + 40000)) "$gone" "$work/baseline.txt")
expect "a trace not written out since the cell's end is said to be incomplete; what is left out is counted" \
"        (the baseline's trace may be incomplete: the baseline has ended)
        client:   $((t + 1000)) req port=7000 local=40001 connect=10 sent=20 first=-1 end=10000 bytes=0 result=recv: Resource temporarily unavailable
        baseline: +10 us accepted peer=40001
        baseline: +20 us thread peer=40001
        baseline: +150 us head peer=40001 bytes=100
        baseline: +11000 us give-up peer=40001 why=head-recv n=0 err=0 have=0 (after the client ended)
        client:   $((t + 1100)) req port=8000 local=40002 connect=10 sent=20 first=-1 end=500 bytes=0 result=status: HTTP/1.0 503
        ... and 2 more failed requests (all in the client trace)
        baseline printed: err:winsock:something Wine said" "$listing"

listing=$(list_failed_requests "$work/client.trace" 7000 "$work/none.trace" $((t + 40000)) "$gone" "$work/baseline.txt" | grep -F 40004)
expect "without the baseline's trace, no step is taken for a fact" \
"        client:   $((t + 1300)) req port=7000 local=40004 connect=-1 sent=-1 first=-1 end=50 bytes=0 result=connect: Connection refused
        baseline: no step for port 40004 in what its trace holds" "$listing"

[ "$status" = 0 ] && echo "all passed" || echo "some failed"
exit "$status"
