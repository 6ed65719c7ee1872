# The bridge table's rows, verdicts and failed-request listings, sourced by
# scripts/bench and kept apart from the measuring so that
# tests/bench/report_check.sh can feed them figures and traces of its own.
# Needs a function fail MESSAGE (prints "FAIL MESSAGE" and marks the run failed).
# Figures are read and written with a decimal point whatever the locale (the
# load client prints them so).
#
#   report_start                  before the first cell
#   report_cell LABEL CONC OUTPUT one row from the load client's OUTPUT (the
#                                 baseline's line, then the bridge's); sets the
#                                 arrays b and r and the ratio
#   report_targets                the targets lines of the ratio and of the
#                                 bridge's failed requests (full run)
#   report_smoke                  the smoke run's verdict: no failed request
#   memory_start THREADS          the memory rounds start from THREADS threads
#   memory_unsettled WHY          they cannot, and why
#   memory_reading K OUTPUT THREADS RSS_KB
#                                 the reading after round K (OUTPUT: the load
#                                 client's line for the round); false when the
#                                 round gave no figures or no reading
#   memory_more                   true while another round is wanted
#   memory_target                 the memory target's line (full run)
#   reading_figures THREADS RSS_KB
#                                 "N threads, working set M KiB", or which of
#                                 the two is missing
#   list_failed_requests ...      see below

# parse NAME LINE: each key=value of the line into NAME[key].
parse() {
  local -n into=$1
  local kv
  into=()
  for kv in $2; do into[${kv%%=*}]=${kv#*=}; done
}

report_start() {
  worst_ratio=99 failed_total=0 ratio=0 quotient=0
  unjudged=() bridge_failed=()
  mem_threads="" mem_why="" mem_readings=() mem_served=0
  declare -gA b=() r=()
}

# figures_line LINE: true when LINE holds a server's figures.
figures_line() { [[ " $1 " == *" failed="[0-9]*" "* && " $1 " == *" rps="[0-9]*" "* ]]; }

report_cell() {
  local label=$1 c=$2 out=$3 lines=()
  [ -z "$out" ] || mapfile -t lines <<<"$out"
  if [ ${#lines[@]} = 0 ]; then
    fail "the load client gave no figures for $label at $c"
    return 1
  fi
  # A line for each server, the baseline's first.
  if [ ${#lines[@]} != 2 ] || ! figures_line "${lines[0]}" || ! figures_line "${lines[1]}"; then
    fail "the load client did not give a line of figures for each server for $label at $c: $(join_items "${lines[@]}")"
    return 1
  fi
  parse b "${lines[0]}"
  parse r "${lines[1]}"
  # Judged on the quotient itself; the row shows it rounded.
  read -r quotient ratio < <(LC_ALL=C awk -v x="${r[rps]}" -v y="${b[rps]}" \
    'BEGIN{q = (y > 0 ? x / y : 0); printf "%.9f %.2f\n", q, q}')
  # A cell in which a server failed a request measured a stall, not a rate:
  # the row says so.
  local stalled=""
  [ "${b[failed]}" = 0 ] || stalled="baseline failed ${b[failed]}"
  [ "${r[failed]}" = 0 ] || stalled="${stalled:+$stalled, }bridge failed ${r[failed]}"
  printf '%-7s %5s | %10s %8s %8s %7s | %10s %8s %8s %7s | %6s%s\n' "$label" "$c" \
    "${b[rps]}" "${b[p50_ms]}" "${b[p99_ms]}" "${b[failed]}" \
    "${r[rps]}" "${r[p50_ms]}" "${r[p99_ms]}" "${r[failed]}" "$ratio" "${stalled:+  (not a measure: $stalled)}"
  [ "${b[first_error]:--}" = - ] || echo "        baseline, first failure: ${b[first_error]//_/ }"
  [ "${r[first_error]:--}" = - ] || echo "        bridge, first failure: ${r[first_error]//_/ }"
  # Every failed request of the bridge is judged. A cell leaves the ratio
  # target only when the baseline's failures are the whole of its stall: the
  # bridge failed nothing there and still served at least 0.8 of the
  # baseline's rate (a stalled baseline can only make a ratio look better, so
  # a lower one is the bridge's own).
  [ "${r[failed]}" = 0 ] || bridge_failed+=("$label at $c: ${r[failed]}")
  if [ "${b[failed]}" != 0 ] && [ "${r[failed]}" = 0 ] && LC_ALL=C awk -v x="$quotient" 'BEGIN{exit !(x >= 0.8)}'; then
    unjudged+=("$label at $c")
  else
    worst_ratio=$(LC_ALL=C awk -v a="$worst_ratio" -v b="$quotient" 'BEGIN{print (b < a) ? b : a}')
  fi
  failed_total=$((failed_total + r[failed] + b[failed]))
}

# join LIST...: the items separated by ", ".
join_items() {
  local out="" item
  for item in "$@"; do out+="${out:+, }$item"; done
  printf '%s' "$out"
}

report_targets() {
  local held judged
  # Held when the lowest judged ratio reaches 0.8 (none judged: not held). The
  # lowest is shown rounded as in the rows; where two places would read 0.80
  # for a ratio below it, to four places, or more where four would read
  # 0.8000 (the quotient has nine).
  read -r held judged < <(LC_ALL=C awk -v w="$worst_ratio" 'BEGIN{
    if (w == 99) { print 0, "no cell to judge"; exit }
    held = w >= 0.8; s = sprintf("%.2f", w)
    for (p = 4; !held && s + 0 >= 0.8 && p <= 9; p++) s = sprintf("%." p "f", w)
    print held, "lowest " s}')
  [ ${#unjudged[@]} = 0 ] ||
    judged+="; not judged where only the baseline failed requests: $(join_items "${unjudged[@]}")"
  if [ "$held" = 1 ]; then
    echo "     holds:  bridge/baseline req/s >= 0.8 at every cell ($judged)"
  else
    echo "     missed: bridge/baseline req/s >= 0.8 at every cell ($judged)"
  fi
  if [ ${#bridge_failed[@]} = 0 ]; then
    echo "     holds:  no failed request of the bridge in any cell"
  else
    echo "     missed: no failed request of the bridge in any cell ($(join_items "${bridge_failed[@]}"))"
  fi
}

# The memory target. The bridge's resident set is read after each of several
# rounds of requests, each time once the bridge is back at the thread count the
# rounds start from: under Wine a thread holds about 1 MiB of resident memory,
# and one more or less from a reading on moves the slope of six readings 2000
# requests apart by 73 to 132 KiB per 1000 requests and that of three by 256:
# a thread fewer hides part of a growth, a thread more over three readings in
# a row fakes one. The cells leave heap behind that the bridge gives back over
# the first rounds (in some runs over five of them), and heap given back
# during the readings lowers their slope; so the rounds go on until the last
# mem_window readings no longer fall, mem_rounds rounds at most, and those are
# the readings judged. A fall within them of more than mem_noise KiB below an
# earlier one makes the target "not judged" (a fall of mem_noise lowers the
# slope of six by 16.5 at most). A growth can hide a give-back that does not
# show as a fall: the verdict is the steepest least-squares slope of the
# readings judged and of each run of three or more of them in a row, against
# the requests served, in KiB per 1000 requests, against mem_limit (a quarter
# MiB per 1000 requests). It needs at least three readings, all at the thread
# count the rounds start from.
mem_limit=256 mem_window=6 mem_rounds=16 mem_noise=128

memory_start() { mem_threads=$1; }
memory_unsettled() { mem_why=$1; }

reading_figures() {
  local threads="no thread count" rss="no working set"
  [[ "$1" =~ ^[0-9]+$ ]] && threads="$1 threads"
  [[ "$2" =~ ^[0-9]+$ ]] && rss="working set $2 KiB"
  printf '%s, %s' "$threads" "$rss"
}

memory_reading() {
  local k=$1 out=$2 threads=$3 rss=$4 fig failed=""
  declare -A fig=()
  if ! figures_line "$out"; then
    fail "the load client gave no figures for memory round $k"
    mem_why="${mem_why:-no figures for round $k}"
    return 1
  fi
  parse fig "$out"
  mem_served=$((mem_served + fig[ok]))
  if [ "${fig[failed]}" != 0 ]; then
    bridge_failed+=("memory round $k: ${fig[failed]}")
    failed=" (${fig[failed]} failed in this round)"
  fi
  local figures
  figures=$(reading_figures "$threads" "$rss")
  # A bridge that has ended (or a status that cannot be read) gives no figure:
  # no reading.
  if ! [[ "$threads" =~ ^[0-9]+$ && "$rss" =~ ^[0-9]+$ ]]; then
    printf '   round %s: %s requests served in all%s, no reading: %s\n' "$k" "$mem_served" "$failed" "$figures"
    mem_why="${mem_why:-round $k gave no reading: $figures}"
    return 1
  fi
  mem_readings+=("$mem_served $threads $rss $k")
  printf '   round %s: %s requests served in all%s, %s\n' "$k" "$mem_served" "$failed" "$figures"
}

# memory_judge MODE: the readings judged; MODE more prints 1 while another
# round is wanted, target prints the target's line.
memory_judge() {
  printf '%s\n' "${mem_readings[@]}" | LC_ALL=C awk -v mode="$1" -v want="$mem_threads" -v limit="$mem_limit" \
    -v win="$mem_window" -v rounds="$mem_rounds" -v noise="$mem_noise" -v what="memory does not grow with requests served" '
    # fit(A, B): the slope of readings A to B in KiB per 1000 requests into
    # slope; false when they were taken at the same count of requests.
    function fit(a, b,   i, c, sx, sy, mx, my, sxx, sxy) {
      for (i = a; i <= b; i++) { sx += x[i]; sy += y[i] }
      c = b - a + 1; mx = sx / c; my = sy / c
      for (i = a; i <= b; i++) { sxx += (x[i] - mx) ^ 2; sxy += (x[i] - mx) * (y[i] - my) }
      if (sxx == 0) return 0
      slope = 1000 * sxy / sxx
      return 1
    }
    NF { n++; x[n] = $1; y[n] = $3; k[n] = $4; if ($2 != want) odd = odd (odd == "" ? "" : ", ") "round " $4 " at " $2 }
    END {
      # The readings judged: the last win. Their largest fall below an
      # earlier one of them.
      f = n > win ? n - win + 1 : 1
      drop = 0
      for (i = f; i <= n; i++) {
        if (i > f && top - y[i] > drop) { drop = top - y[i]; at = i; from = top_at }
        if (i == f || y[i] > top) { top = y[i]; top_at = i }
      }
      if (mode == "more") { print (odd == "" && n < rounds && (n < win || drop > noise)) ? 1 : 0; exit }
      if (odd != "") { printf "     not judged: %s (readings at another thread count than the %s the rounds start from: %s)\n", what, want, odd; exit }
      if (n < 3) { printf "     not judged: %s (%d readings; three are needed)\n", what, n; exit }
      if (drop > noise) {
        printf "     not judged: %s (the working set still fell after %d rounds: round %d at %d KiB, %d KiB below round %d; a reading judged may fall by %d KiB at most)\n",
          what, n, k[at], y[at], drop, k[from], noise
        exit
      }
      if (!fit(f, n)) { printf "     not judged: %s (no requests served between the readings)\n", what; exit }
      whole = steep = slope
      for (a = f; a <= n - 2; a++)
        for (b = a + 2; b <= n; b++)
          if (fit(a, b) && slope > steep) { steep = slope; sa = a; sb = b }
      judged = n - f + 1
      printf "     %s %s (%+.1f KiB per 1000 requests over %s from %d to %d requests at %s threads%s; limit %d)\n",
        (steep <= limit ? "holds: " : "missed:"), what, whole,
        (judged == n ? n " readings" : "the last " judged " of " n " readings"), x[f], x[n], want,
        (sprintf("%.1f", steep) != sprintf("%.1f", whole) ? sprintf(", steepest %+.1f over rounds %d to %d", steep, k[sa], k[sb]) : ""), limit
    }'
}

memory_more() {
  [ -z "$mem_why" ] && [ "$(memory_judge more)" = 1 ]
}

memory_target() {
  if [ -n "$mem_why" ]; then
    echo "     not judged: memory does not grow with requests served ($mem_why)"
    return 0
  fi
  memory_judge target
}

report_smoke() {
  [ "$failed_total" = 0 ] || fail "bridge smoke run: $failed_total failed requests"
}

# list_failed_requests CLIENT_TRACE BASE_PORT BASE_TRACE SINCE BASE_PID BASE_OUTPUT
# The failed requests of a cell (the load client's trace of it), each one to
# the baseline (BASE_PORT) followed by the baseline's steps of the same
# connection: its port's steps from the request's start until the client's
# next connection from that port (the port is used again within a full run),
# each with its time from the request's start. The baseline writes its trace
# out every 100 ms, ending each write-out with a line "<time> written": the
# listing waits (10 s at most) for one stamped at or after SINCE, the Unix
# time in us when the cell's requests had all ended, and otherwise says that
# the trace may be incomplete. The first $list_max (default 20) failed
# requests are listed, then how many more there are. Then what the baseline
# printed besides "ready" (BASE_OUTPUT: a message of its own or Wine's).
list_failed_requests() {
  local client_trace=$1 base_port=$2 base_trace=$3 since=$4 base_pid=$5 base_output=$6
  local complete=0 written
  for _ in $(seq 1 100); do
    written=$(tac "$base_trace" 2>/dev/null | grep -m1 ' written$' | cut -d' ' -f1) || true
    [ -n "$written" ] && [ "$written" -ge "$since" ] && { complete=1; break; }
    kill -0 "$base_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$complete" = 0 ]; then
    local why="the baseline has ended"
    kill -0 "$base_pid" 2>/dev/null && why="no write-out of it after the cell's end within 10 s"
    echo "        (the baseline's trace may be incomplete: $why)"
  fi
  LC_ALL=C awk -v bp="$base_port" -v max="${list_max:-20}" -v complete="$complete" '
    function field(name,   i) {
      for (i = 3; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2)
      return ""
    }
    # The client trace: every connection to the baseline by its local port,
    # and the failed requests in order.
    FILENAME == ARGV[1] {
      if ($2 != "req" && $2 != "idle") next
      if (field("port") == bp) starts[field("local")] = starts[field("local")] " " $1
      if ($2 == "req" && $NF != "result=ok") {
        failed++
        if (failed > max) next
        line[failed] = $0
        if (field("port") != bp) next
        local_of[failed] = field("local")
        start[failed] = $1 + 0
        end_of[failed] = $1 + field("end")
        wanted[field("local")] = wanted[field("local")] " " failed
      }
      next
    }
    # Once the client trace is read: where each wanted window ends.
    FILENAME != ARGV[1] && !windows {
      windows = 1
      for (i = 1; i <= failed && i <= max; i++) {
        if (!(i in local_of)) continue
        n = split(starts[local_of[i]], s, " ")
        for (k = 1; k <= n; k++)
          if (s[k] + 0 > start[i] && (!(i in next_start) || s[k] + 0 < next_start[i])) next_start[i] = s[k] + 0
      }
    }
    # The baseline trace: the steps of the wanted ports.
    match($0, / peer=[0-9-]+/) {
      port = substr($0, RSTART + 6, RLENGTH - 6)
      if (!(port in wanted)) next
      n = split(wanted[port], ids, " ")
      for (k = 1; k <= n; k++) {
        i = ids[k]
        t = $1 + 0
        if (t < start[i] || (i in next_start && t >= next_start[i])) continue
        rest = $0
        sub(/^[0-9]+ /, "", rest)
        steps[i] = steps[i] sprintf("        baseline: +%.0f us %s%s\n", t - start[i], rest,
                                    t > end_of[i] ? " (after the client ended)" : "")
      }
    }
    END {
      for (i = 1; i <= failed && i <= max; i++) {
        print "        client:   " line[i]
        if (!(i in local_of)) continue
        if (steps[i] != "") printf "%s", steps[i]
        else if (complete) print "        baseline: no step for port " local_of[i] " (it did not accept that connection)"
        else print "        baseline: no step for port " local_of[i] " in what its trace holds"
      }
      if (failed > max) print "        ... and " failed - max " more failed requests (all in the client trace)"
    }
  ' "$client_trace" "$([ -f "$base_trace" ] && echo "$base_trace" || echo /dev/null)"
  sed -n '2,6p' "$base_output" | sed 's/^/        baseline printed: /'
}
