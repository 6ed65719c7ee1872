# Shared by the GUI and browser tests: a display of their own (Xvfb), a Wine
# desktop on it, the helper that acts for the user, screenshots.
# Needs: build (build tree), src (source tree), helper (gui_helper.exe),
# helper_why (a file of the test's own for why a helper call wrote nothing).
# on_display.sh's check sets loader (a fake in place of Wine): no prefix then.

export WINE_BUILD_DIR=$build
. "$src/cmake/wine-env.sh" 2>/dev/null
[ -n "${loader:-}" ] || wine_test_prefix_ready
# Code page 1251 for the Windows programs only; the shell keeps its own locale.
wine_lc=$LC_ALL
unset LC_ALL

failures=0
xvfb_pid=""
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then echo "ok   $1"; return 0; fi
  if [ -z "$3" ]; then echo "FAIL $1: expected [$2], got nothing"; else echo "FAIL $1: expected [$2], got [$3]"; fi
  failures=$((failures + 1))
}
contains() {  # contains DESCRIPTION NEEDLE FILE
  if grep -qF -- "$2" "$3"; then echo "ok   $1"; else echo "FAIL $1: [$2] not in $3"; failures=$((failures + 1)); fi
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# start_display: a display number of our own (other tests run at the same time).
start_display() {
  command -v Xvfb >/dev/null || { echo "FAIL Xvfb is not installed (scripts/setup installs it)"; exit 1; }
  local n
  for n in $(seq $((100 + $$ % 200)) 399); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n"; return 0; }
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "FAIL no display could be started"; exit 1
}
stop_display() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; xvfb_pid=""; }

# on_desktop NAME PROGRAM ARGS...: runs a Windows program on the Wine desktop NAME.
on_desktop() {
  local name=$1; shift
  LC_ALL=$wine_lc "$WINE64" explorer "/desktop=$name,800x600" "$@"
}

# wine_thread_stacks KEEP [EXE]: where the threads of the running Wine programs
# stand (WineDbg, on the same wine server), those of each program whose
# "Backtracing for thread ... (PROGRAM):" line meets the awk condition KEEP
# (in which exe is EXE).
wine_thread_stacks() {
  LC_ALL=$wine_lc timeout 30 "$WINE64" winedbg --command "bt all" 2>&1 | awk -v exe="${2:-}" "
    /^Backtracing for thread / { keep = $1 }
    keep"
}

# wine_processes: to stderr, the Wine programs running now and where the
# threads of each stand but Wine's own services. WineDbg attaches to every
# program (the one under test too) for up to 30 s: called once a wait has
# given up or a step has failed, never while a wait goes on.
wine_processes() {
  echo "-- Wine programs at $(date +%T):" >&2
  ps -eo pid,ppid,stat,etimes,wchan:24,args | grep -E '[.]exe|wineserver' | grep -v grep >&2
  [ -n "${loader:-}" ] && return 0
  echo "-- their threads:" >&2
  wine_thread_stacks '$0 !~ /(services|winedevice|plugplay|svchost|rpcss|winedbg)\.exe/' >&2
}

# helper OUTFILE ARGS...: runs the helper on the desktop and prints its result.
# It moves to the desktop itself: no desktop process is started for it.
# A call that writes nothing leaves why (its exit code, Wine's last words) in
# the file $helper_why. Outside a wait that is printed at once, with the
# running Wine programs; inside one (wait_for sets in_wait) only when the wait
# gives up.
helper() {
  local out=$1 rc; shift
  rm -f "$out" "$helper_why"
  LC_ALL=$wine_lc WINEDEBUG=-all,err+winediag timeout 150 "$WINE64" "$helper" --desktop "$desk" "$(winpath "$out")" "$@" >/dev/null 2>"$out.err"
  rc=$?
  if [ ! -s "$out" ]; then
    { echo "helper $* wrote nothing (exit code $rc); Wine said:"; tail -n 20 "$out.err"; } >"$helper_why"
    if [ -z "${in_wait:-}" ]; then
      cat "$helper_why" >&2
      wine_processes
    fi
  fi
  rm -f "$out.err"
  cat "$out" 2>/dev/null
}

# wait_for EXPECTED COMMAND...: the command's output once it is EXPECTED, or
# its last output after a minute. A wait that gives up says so on stderr, with
# why the helper's last call wrote nothing (when it did) and the running Wine
# programs, once.
wait_for() {
  local want=$1 got="" end=$((SECONDS + 60)) in_wait=1; shift
  # Only a reason of this wait's own calls is printed.
  rm -f "$helper_why"
  while :; do
    got=$("$@")
    [ "$got" == "$want" ] && break
    if [ $SECONDS -ge $end ]; then
      echo "gave up waiting a minute for [$want] from: $*; last got [$got]" >&2
      [ -s "$helper_why" ] && cat "$helper_why" >&2
      wine_processes
      break
    fi
    sleep 0.2
  done
  printf '%s' "$got"
}

# shot FILE: a screenshot of the whole display.
shot() {
  xwd -root -silent | convert xwd:- "$1" 2>/dev/null || echo "note: screenshot $1 failed"
}
