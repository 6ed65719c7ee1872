#!/usr/bin/env bash
# Runs a Windows test program under wine64 on a display of its own.
#   on_display.sh BUILD_DIR SOURCE_DIR PROGRAM [ARGS...]
set -uo pipefail
build=$1 src=$2 prog=$3; shift 3
helper=""
. "$src/tests/signbridge/gui/gui_common.sh"
trap stop_display EXIT
start_display
LC_ALL=$wine_lc timeout 240 "$WINE64" "$prog" "$@"
