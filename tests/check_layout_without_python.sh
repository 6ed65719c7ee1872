#!/usr/bin/env bash
# check_layout_without_python.sh BIN_DIR SHIPPED_LIST DEBUG_DIR OBJDUMP: the
# layout check (check_layout.sh, same arguments) fails when the python3 that
# reads the debug links cannot do its work, instead of passing with nothing
# checked: once with no python3 on PATH, once with a python3 that raises.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the check calls besides python3; the objdump it is given (and the
# objcopy beside it) by its full path.
args=("$1" "$2" "$3" "$(command -v "$4")")
mkdir -p "$work/missing" "$work/raising"
for tool in awk comm find grep mktemp rm sed sort; do
  ln -s "$(command -v "$tool")" "$work/missing/$tool"
done
printf '#!/bin/sh\necho "Traceback (most recent call last):" >&2\nexit 1\n' >"$work/raising/python3"
chmod +x "$work/raising/python3"

status=0
for how in missing raising; do
  path="$work/$how"
  [ "$how" = raising ] && path+=":$PATH"
  PATH=$path "$BASH" "$here/check_layout.sh" "${args[@]}" >"$work/$how.out" 2>&1
  rc=$?
  if [ "$rc" != 0 ] && grep -q ': its debug link was not checked: python3 ended with exit code' "$work/$how.out"; then
    echo "ok     python3 $how: the check fails (exit code $rc)"
  else
    echo "FAILED python3 $how: exit code $rc, expected a failure naming python3"
    sed 's/^/  out: /' "$work/$how.out"
    status=1
  fi
done
exit $status
