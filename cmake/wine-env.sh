# Sourced by the Wine launcher and the scripts: the environment every Windows
# program of the build runs in. Needs WINE_BUILD_DIR (a build tree) set.
# The tree's architecture (the file sb-arch that CMake writes into it, else
# the tree's folder name) picks the prefix kind and the loader:
#   x86_64  a 64-bit prefix, run by wine64
#   i686    a 32-bit prefix of its own (WINEARCH=win32), run by the 32-bit
#           loader of Debian's wine32:i386 (only where the kernel runs 32-bit
#           code; scripts/setup installs it there)
: "${WINE_BUILD_DIR:?WINE_BUILD_DIR must name a build tree}"
SB_WINE_ARCH=x86_64
if [ -f "$WINE_BUILD_DIR/sb-arch" ]; then
  read -r SB_WINE_ARCH <"$WINE_BUILD_DIR/sb-arch"
elif [[ "${WINE_BUILD_DIR%/}" == *i686 ]]; then
  SB_WINE_ARCH=i686
fi
export WINEPREFIX="$WINE_BUILD_DIR/wineprefix"
export WINEDEBUG="${WINEDEBUG_OVERRIDE:--all}"
# No Mono/Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES_EXTRA:+;$WINEDLLOVERRIDES_EXTRA}"
# Code page 1251 for ANSI text: only LC_ALL moves Wine's ANSI code page here.
{ export LC_ALL=ru_RU.UTF-8; } 2>/dev/null
if [ "$SB_WINE_ARCH" = i686 ]; then
  export WINEARCH=win32
  WINE_LOADER=/usr/lib/wine/wine
  WINESERVER=/usr/lib/wine/wineserver32
else
  export WINEARCH=win64
  WINE_LOADER=/usr/lib/wine/wine64
  WINESERVER=/usr/lib/wine/wineserver64
fi
export WINELOADER=$WINE_LOADER
# The scripts call the loader "$WINE64" (the name from before i686 ran): it is
# the loader of this tree's architecture.
WINE64=$WINE_LOADER
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)

# Creates the prefix once (several seconds); concurrent callers wait on a lock.
wine_prefix_ready() {
  mkdir -p "$WINE_BUILD_DIR"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.signbridge-ready" ]; then
      rm -rf "$WINEPREFIX"
      "$WINE64" wineboot -i 9>&- >/dev/null 2>&1 || true
      "$WINESERVER" -w 9>&-
      # A crashing program ends instead of waiting on a dialog.
      "$WINE64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f 9>&- >/dev/null 2>&1
      "$WINE64" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f 9>&- >/dev/null 2>&1 || true
      "$WINESERVER" -w 9>&-
      touch "$WINEPREFIX/.signbridge-ready"
    fi
  ) 9>"$WINE_BUILD_DIR/.wineprefix.lock"
}

# The prefix of the test programs: wine_prefix_ready, and the provider names
# the tests need (tests/wine-test-providers.reg), imported again whenever the
# file is newer than the prefix's mark of the last import. Tests never create
# provider keys themselves: a key created while other test programs enumerate
# the providers fails their enumeration.
SB_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wine_test_prefix_ready() {
  wine_prefix_ready
  local reg="$SB_SOURCE_DIR/tests/wine-test-providers.reg" mark="$WINEPREFIX/.signbridge-test-providers"
  [ -f "$reg" ] && [ "$reg" -nt "$mark" ] || return 0
  (
    flock 9
    if [ "$reg" -nt "$mark" ]; then
      "$WINE64" reg import "Z:${reg//\//\\}" 9>&- >/dev/null 2>&1 && touch "$mark"
    fi
  ) 9>"$WINE_BUILD_DIR/.wineprefix.lock"
}

# Keeps one wine server (and Wine's own background services) running for a
# whole test run. The services are started here, detached from any pipe: if the
# first test program started them, they would hold its output pipe open and
# CTest would wait on it.
wine_server_start() {
  # A server already kept running for this prefix (by hand) is fine too.
  "$WINESERVER" -p 2>/dev/null || true
  "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 || true
  wine_desktop_keep
}
# Wine starts its default desktop (explorer) for the first program that needs
# a window and ends it soon after the last such program has ended; a program
# that starts meanwhile cannot create even a message-only window. One program
# of ours holds the desktop open until the server stops (built with the tests:
# without it nothing is held).
wine_desktop_keep() {
  local keeper="$WINE_BUILD_DIR/testbin/desktop_keeper.exe" out i
  [ -f "$keeper" ] || return 0
  out=$(mktemp)
  "$WINE64" "$keeper" </dev/null >"$out" 2>/dev/null &
  # It answers within two minutes, "ready" or why not.
  for ((i = 0; i < 1800; i++)); do
    [ -s "$out" ] && break
    sleep 0.1
  done
  grep -q '^ready' "$out" || echo "wine_desktop_keep: the desktop is not held ($(cat "$out"))" >&2
  rm -f "$out"
}
wine_server_stop() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
}
