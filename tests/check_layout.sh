#!/usr/bin/env bash
# check_layout.sh BIN_DIR SHIPPED_LIST: bin/ of a build tree holds exactly the
# files that ship (one name a line in SHIPPED_LIST): no test program, stand-in,
# test DLL or folder beside the deliverables, and no deliverable missing.
set -u
bin="$1" list="$2"
want=$(grep -v '^$' "$list" | sort -u)
have=$(cd "$bin" 2>/dev/null && find . -mindepth 1 | sed 's|^\./||' | sort -u)
status=0
extra=$(comm -13 <(echo "$want") <(echo "$have") | grep -v '^$')
missing=$(comm -23 <(echo "$want") <(echo "$have") | grep -v '^$')
if [ -n "$extra" ]; then
  echo "bin/ holds what does not ship (tests and stand-ins belong in testbin/):"
  echo "$extra" | sed 's/^/  /'
  status=1
fi
if [ -n "$missing" ]; then
  echo "bin/ lacks deliverables:"
  echo "$missing" | sed 's/^/  /'
  status=1
fi
[ "$status" = 0 ] && echo "bin/ holds what ships and nothing else: $(echo $want)"
exit $status
