#!/usr/bin/env bash
# check_layout.sh BIN_DIR SHIPPED_LIST DEBUG_DIR OBJDUMP: bin/ of a build tree
# holds exactly the files that ship (one name a line in SHIPPED_LIST): no test
# program, stand-in, test DLL or folder beside the deliverables, and no
# deliverable missing. No shipped file carries debug information; each names in
# its .gnu_debuglink section the file of DEBUG_DIR that holds it, and that file
# is there, matches (its checksum) and holds the debug information.
set -u
# The tools' output is read by its English words: the Wine environment's
# Russian locale (LC_ALL) would translate it.
export LC_ALL=C
bin="$1" list="$2" debug="$3" objdump="$4"
objcopy="${objdump%objdump}objcopy"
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

# sections FILE: the names of FILE's sections, one a line.
sections() { "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }

link=$(mktemp)
trap 'rm -f "$link"' EXIT
for name in $want; do
  file="$bin/$name"
  [ -f "$file" ] || continue
  secs=$(sections "$file")
  dbg=$(echo "$secs" | grep -E '^\.z?debug_')
  if [ -n "$dbg" ]; then
    echo "$name carries debug information ($(echo $dbg)): it ships stripped"
    status=1
  fi
  if ! echo "$secs" | grep -qx '\.gnu_debuglink'; then
    echo "$name names no file of debug information (.gnu_debuglink)"
    status=1
    continue
  fi
  : >"$link"
  "$objcopy" --dump-section .gnu_debuglink="$link" "$file" "$link.out" 2>/dev/null
  rm -f "$link.out"
  # The section: the file name, NULs up to a multiple of 4, then a CRC-32 of
  # the debug file (little-endian).
  verdict=$(python3 - "$link" "$debug" "$name" <<'EOF'
import os, sys, zlib
data = open(sys.argv[1], "rb").read()
folder, shipped = sys.argv[2], sys.argv[3]
want = shipped + ".debug"
named = data.split(b"\0", 1)[0].decode("utf-8", "replace")
if named != want:
    print(f"{shipped} names {named!r} as its debug information, not {want}")
    sys.exit()
path = os.path.join(folder, want)
if not os.path.isfile(path):
    print(f"{shipped}: its debug information {path} is missing")
    sys.exit()
at = (len(named.encode()) + 1 + 3) // 4 * 4  # the section may be padded after the CRC
crc = int.from_bytes(data[at:at + 4], "little")
if zlib.crc32(open(path, "rb").read()) & 0xFFFFFFFF != crc:
    print(f"{shipped}: {path} is not the debug information of this build (checksum)")
EOF
)
  # The tool that reads the section must have run to the end: without it
  # (python3 missing, or raising) nothing was checked.
  tool=$?
  if [ "$tool" != 0 ]; then
    echo "$name: its debug link was not checked: python3 ended with exit code $tool"
    [ -z "$verdict" ] || echo "$verdict"
    status=1
  elif [ -n "$verdict" ]; then
    echo "$verdict"
    status=1
  elif ! sections "$debug/$name.debug" | grep -qx '\.debug_info'; then
    echo "$name: $debug/$name.debug holds no debug information (.debug_info)"
    status=1
  fi
done
[ "$status" = 0 ] && echo "each shipped file is stripped; its debug information is in $debug, named by the file"
exit $status
