#!/usr/bin/env bash
# report_check.sh SOURCE_DIR: the bridge benchmark's verdicts and its listing
# of failed requests (bench/report.sh), fed figures and traces written here in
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
# (or "LABEL CONC none": the client printed nothing; "LABEL CONC one FAILED
# RPS": it printed one server's line; "LABEL CONC first FAILED RPS" and
# "LABEL CONC second FAILED RPS": two lines, the first or the second of which
# is Wine's, not figures), then the targets (or, with smoke=1, the smoke
# verdict); prints the verdict lines and FAIL lines.
run() {
  local spec label c bf brps rf rrps out
  failures=""
  report_start
  for spec in "$@"; do
    read -r label c bf brps rf rrps <<<"$spec"
    label=${label//_/ }
    if [ "$bf" = none ]; then
      out=""
    elif [ "$bf" = one ]; then
      out="$(figures "$brps" "$rf")"
    elif [ "$bf" = first ]; then
      out="$wine_line"$'\n'"$(figures "$brps" "$rf")"
    elif [ "$bf" = second ]; then
      out="$(figures "$brps" "$rf")"$'\n'"$wine_line"
    else
      out="$(figures "$bf" "$brps")"$'\n'"$(figures "$rf" "$rrps")"
    fi
    report_cell "$label" "$c" "$out" >/dev/null
  done
  if [ "${smoke:-0}" = 1 ]; then report_smoke; else report_targets; fi
  printf '%s' "$failures"
}

wine_line="0024:err:winsock:WS2_recv something Wine said"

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
expect "the 0.8 rule at exactly 0.8: holds, and a cell where only the baseline failed leaves the target" \
"     holds:  bridge/baseline req/s >= 0.8 at every cell (lowest 0.80; not judged where only the baseline failed requests: 100 B at 16)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 0 1000.0 0 800.0" "100_B 16 3 1000.0 0 800.0")"
expect "the 0.8 rule just below 0.8 (0.80 when rounded): judged on the quotient, missed" \
"     missed: bridge/baseline req/s >= 0.8 at every cell (lowest 0.7999)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 0 1000.0 0 799.9")"
expect "within 0.00005 below 0.8 (0.8000 to four places): shown to as many places as show it below" \
"     missed: bridge/baseline req/s >= 0.8 at every cell (lowest 0.79996)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 0 20000.0 0 15999.2")"
expect "just below 0.8 where only the baseline failed: the cell is judged, missed" \
"     missed: bridge/baseline req/s >= 0.8 at every cell (lowest 0.7999)
     holds:  no failed request of the bridge in any cell" \
  "$(run "100_B 1 0 1000.0 0 900.0" "100_B 16 3 1000.0 0 799.9")"
expect "an output of one server's line is missing figures, not the bridge's" \
"     holds:  bridge/baseline req/s >= 0.8 at every cell (lowest 2.00)
     holds:  no failed request of the bridge in any cell
FAIL the load client did not give a line of figures for each server for 100 B at 16: ok=100 failed=0 seconds=1.000 rps=500 p50_ms=1.00 p99_ms=2.00 max_ms=3.00 first_error=-" \
  "$(run "100_B 1 0 500 0 1000" "100_B 16 one 0 500")"
expect "smoke: an output of one server's line fails the run" \
  "FAIL the load client did not give a line of figures for each server for 100 B at 8: ok=100 failed=0 seconds=1.000 rps=500 p50_ms=1.00 p99_ms=2.00 max_ms=3.00 first_error=-" \
  "$(smoke=1 run "100_B 8 one 0 500")"
# Two lines of which one is not figures (Wine's, say), in a full run and in
# the smoke run: either line's figures are missing.
for which in first second; do
  [ $which = first ] && lines="$wine_line, $(figures 0 500)" || lines="$(figures 0 500), $wine_line"
  expect "two lines, the $which not figures: missing figures" \
"     holds:  bridge/baseline req/s >= 0.8 at every cell (lowest 2.00)
     holds:  no failed request of the bridge in any cell
FAIL the load client did not give a line of figures for each server for 100 B at 16: $lines" \
    "$(run "100_B 1 0 500 0 1000" "100_B 16 $which 0 500")"
  expect "smoke: two lines, the $which not figures, fail the run" \
    "FAIL the load client did not give a line of figures for each server for 100 B at 8: $lines" \
    "$(smoke=1 run "100_B 1 0 500 0 1000" "100_B 8 $which 0 500")"
done
expect "smoke: no failed request passes" "" "$(smoke=1 run "100_B 1 0 500 0 1000" "100_B 8 0 500 0 1000")"
expect "smoke: a failed request of the baseline fails the run" "FAIL bridge smoke run: 1 failed requests" \
  "$(smoke=1 run "100_B 1 0 500 0 1000" "100_B 8 1 500 0 1000")"
expect "smoke: a failed request of the bridge fails the run" "FAIL bridge smoke run: 2 failed requests" \
  "$(smoke=1 run "100_B 1 0 500 2 1000")"

echo "== the memory target"
# memory START READINGS...: the rounds start from START threads; each reading
# "THREADS RSS_KB [FAILED]" after a round of 2000 requests (FAILED of them
# failed; a figure "-": none could be read, as of a bridge that has ended).
# Prints the reading lines, the target line and FAIL lines.
memory() {
  local start=$1 spec k=0
  shift
  failures=""
  report_start
  memory_start "$start"
  for spec in "$@"; do
    k=$((k + 1))
    feed_reading "$k" "$spec"
  done
  memory_target
  printf '%s' "$failures"
}
feed_reading() {
  local threads rss failed
  read -r threads rss failed <<<"$2"
  memory_reading "$1" "ok=$((2000 - ${failed:-0})) failed=${failed:-0} seconds=1.000 rps=1000.0" "${threads#-}" "${rss#-}"
}
# rounds START READINGS...: as memory, but the readings are taken as
# scripts/bench takes them, a round at a time while memory_more wants one;
# prints how many rounds were run and the target line.
rounds() {
  local start=$1 k=0 readings
  shift
  readings=("$@")
  report_start
  memory_start "$start"
  while memory_more; do
    [ "$k" -lt ${#readings[@]} ] || { echo "more than the ${#readings[@]} readings given are wanted"; return; }
    k=$((k + 1))
    feed_reading "$k" "${readings[k - 1]}" >/dev/null || break
  done
  echo "$k rounds"
  memory_target
}
expect "flat readings hold" \
"   round 1: 2000 requests served in all, 19 threads, working set 40100 KiB
   round 2: 4000 requests served in all, 19 threads, working set 40180 KiB
   round 3: 6000 requests served in all, 19 threads, working set 40100 KiB
   round 4: 8000 requests served in all, 19 threads, working set 40160 KiB
     holds:  memory does not grow with requests served (+5.0 KiB per 1000 requests over 4 readings from 2000 to 8000 requests at 19 threads; limit 256)" \
  "$(memory 19 "19 40100" "19 40180" "19 40100" "19 40160")"
expect "a steady growth above the limit misses (300 B a request)" \
"     missed: memory does not grow with requests served (+293.0 KiB per 1000 requests over 5 readings from 2000 to 10000 requests at 19 threads; limit 256)" \
  "$(memory 19 "19 40000" "19 40586" "19 41172" "19 41758" "19 42344" | tail -n 1)"
expect "a reading at another thread count is not judged, even where the figures look flat" \
"     not judged: memory does not grow with requests served (readings at another thread count than the 19 the rounds start from: round 3 at 20)" \
  "$(memory 19 "19 40100" "19 40100" "20 41124" "19 40100" | tail -n 1)"
expect "a thread fewer at the last reading hides no growth: not judged" \
"     not judged: memory does not grow with requests served (readings at another thread count than the 19 the rounds start from: round 3 at 18)" \
  "$(memory 19 "19 40000" "19 41000" "18 40976" | tail -n 1)"
report_start
memory_start 19
memory_unsettled "the bridge's threads did not come back to the 19 after the warm-up within 60 s of the cells' end: 1006"
expect "threads that never come back: not judged, with why" \
"     not judged: memory does not grow with requests served (the bridge's threads did not come back to the 19 after the warm-up within 60 s of the cells' end: 1006)" \
  "$(memory_target)"
expect "too few readings: not judged" \
"     not judged: memory does not grow with requests served (2 readings; three are needed)" \
  "$(memory 19 "19 40000" "19 40000" | tail -n 1)"
expect "failed requests of a round are the bridge's failed requests" \
"   round 2: 3999 requests served in all (1 failed in this round), 19 threads, working set 40000 KiB
     missed: bridge/baseline req/s >= 0.8 at every cell (no cell to judge)
     missed: no failed request of the bridge in any cell (memory round 2: 1)" \
  "$(report_start; memory_start 19; memory_reading 1 "ok=2000 failed=0 rps=1000.0" 19 40000 >/dev/null
     memory_reading 2 "ok=1999 failed=1 rps=1000.0" 19 40000; report_targets)"
expect "a round without figures fails the run and is not judged" \
"FAIL the load client gave no figures for memory round 1
     not judged: memory does not grow with requests served (no figures for round 1)" \
  "$(report_start; memory_start 19; memory_reading 1 "" 19 40000; printf '%s' "$failures"; memory_target)"

# Heap the cells left, given back during the readings, lowers their slope:
# a growth above the limit must not hold for it, whether the give-back shows
# as a fall or a growth hides it.
expect "760 KiB given back after the first reading, then 300 B a request: a fall, not judged" \
"     not judged: memory does not grow with requests served (the working set still fell after 6 rounds: round 2 at 39826 KiB, 174 KiB below round 1; a reading judged may fall by 128 KiB at most)" \
  "$(memory 19 "19 40000" "19 39826" "19 40412" "19 40998" "19 41584" "19 42170" | tail -n 1)"
expect "380 + 380 KiB given back over the first two readings, 317 B a request: no fall, the steepest run misses" \
"     missed: memory does not grow with requests served (+238.9 KiB per 1000 requests over 6 readings from 2000 to 12000 requests at 19 threads, steepest +309.5 over rounds 3 to 5; limit 256)" \
  "$(memory 19 "19 40000" "19 40239" "19 40478" "19 41097" "19 41716" "19 42335" | tail -n 1)"
expect "380 + 380 KiB given back over the last two readings, 300 B a request: the steepest run misses" \
"     missed: memory does not grow with requests served (+222.4 KiB per 1000 requests over 6 readings from 2000 to 12000 requests at 19 threads, steepest +293.0 over rounds 1 to 3; limit 256)" \
  "$(memory 19 "19 40000" "19 40586" "19 41172" "19 41758" "19 41964" "19 42170" | tail -n 1)"
expect "a fall within the noise holds" \
"     holds:  memory does not grow with requests served (-9.1 KiB per 1000 requests over 6 readings from 2000 to 12000 requests at 19 threads, steepest +0.0 over rounds 2 to 4; limit 256)" \
  "$(memory 19 "19 40128" "19 40000" "19 40000" "19 40000" "19 40000" "19 40000" | tail -n 1)"

# The rounds go on until the last six readings no longer fall (16 rounds at
# most), and those six are judged.
expect "a give-back over rounds 3 to 5 (as one run saw): the rounds go on until six no longer fall, and those hold" \
"9 rounds
     holds:  memory does not grow with requests served (-4.6 KiB per 1000 requests over the last 6 of 9 readings from 8000 to 18000 requests at 7 threads, steepest +0.0 over rounds 5 to 7; limit 256)" \
  "$(rounds 7 "7 76292" "7 76292" "7 75840" "7 75456" "7 75392" "7 75392" "7 75392" "7 75392" "7 75392" "7 75392")"
expect "no fall: six rounds" \
"6 rounds
     holds:  memory does not grow with requests served (+0.0 KiB per 1000 requests over 6 readings from 2000 to 12000 requests at 7 threads; limit 256)" \
  "$(rounds 7 "7 50000" "7 50000" "7 50000" "7 50000" "7 50000" "7 50000" "7 50000")"
falling=()
for i in $(seq 0 16); do falling+=("7 $((60000 - 200 * i))"); done
expect "a working set that falls in every round: 16 rounds, not judged" \
"16 rounds
     not judged: memory does not grow with requests served (the working set still fell after 16 rounds: round 16 at 57000 KiB, 1000 KiB below round 11; a reading judged may fall by 128 KiB at most)" \
  "$(rounds 7 "${falling[@]}")"
expect "a reading at another thread count ends the rounds: not judged" \
"2 rounds
     not judged: memory does not grow with requests served (readings at another thread count than the 7 the rounds start from: round 2 at 8)" \
  "$(rounds 7 "7 50000" "8 51024" "7 50000" "7 50000" "7 50000" "7 50000" "7 50000")"

# A round after which the bridge's thread count or working set could not be
# read (the bridge has ended) gives no reading: the round says which is
# missing, the rounds end and the target is not judged, even where the thread
# count the rounds start from is a round's number.
for spec in "- -|no thread count, no working set" "4 -|4 threads, no working set" "- 40000|no thread count, working set 40000 KiB"; do
  expect "no reading: ${spec#*|}" \
"   round 4: 8000 requests served in all, no reading: ${spec#*|}
     not judged: memory does not grow with requests served (round 4 gave no reading: ${spec#*|})
4 rounds" \
    "$(memory 4 "4 40000" "4 40000" "4 40000" "${spec%|*}" | tail -n 2; rounds 4 "4 40000" "4 40000" "4 40000" "${spec%|*}" "4 40000" "4 40000" | head -n 1)"
done
expect "rounds that served no request: not judged" \
"     not judged: memory does not grow with requests served (no requests served between the readings)" \
  "$(memory 19 "19 40000 2000" "19 40000 2000" "19 40000 2000" | tail -n 1)"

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
