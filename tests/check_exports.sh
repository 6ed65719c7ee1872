#!/usr/bin/env bash
# check_exports.sh OBJDUMP DLL TABLE ARCH
# Compares a DLL's export table (ordinals and names, as objdump -p reads them)
# with TABLE: lines "ordinal name", or "ordinal -" for an ordinal without a name;
# '#' starts a comment. Exported names must be plain (no stdcall "@N").
set -euo pipefail
# The tools' output is read by its English words: the Wine environment's
# Russian locale (LC_ALL) would translate it.
export LC_ALL=C
objdump="$1"; dll="$2"; table="$3"; arch="$4"

actual=$("$objdump" -p "$dll" | awk '
  /^Export Address Table -- Ordinal Base/ { base = $NF; mode = "eat"; next }
  /^\[Ordinal\/Name Pointer\] Table/ { mode = "names"; next }
  /^[^\t ]/ && !/^\[/ { mode = "" }
  /^$/ { mode = "" }
  mode == "eat" && /\+base\[/ {
    # "[   0] +base[   5] 14b0 Export RVA"
    line = $0; sub(/^.*\+base\[ */, "", line); ord = line + 0
    split(line, parts, "]"); rest = parts[2]; split(rest, f, " ")
    if (f[1] != "0" && f[1] != "0000" && f[1] != "00000000") has[ord] = 1
    next
  }
  mode == "names" && /^\t\[/ {
    line = $0; sub(/^\t\[ */, "", line); idx = line + 0
    sub(/^[0-9]+\] /, "", line)
    key = base + idx
    if (key in names) names[key] = names[key] "," line; else names[key] = line
    next
  }
  END {
    for (o in has) if (!(o in names)) names[o] = "-"
    for (o in names) print o, names[o]
  }' | sort -n)

expected=$(grep -v '^[[:space:]]*#' "$table" | grep -v '^[[:space:]]*$' | awk '{print $1, $2}' | sort -n)

status=0
if [ "$actual" != "$expected" ]; then
  echo "export table of $(basename "$dll") ($arch) differs from $(basename "$table"):"
  diff <(echo "$expected") <(echo "$actual") | sed 's/^</  expected:/; s/^>/  actual:  /' | grep -v '^---' | grep -v '^[0-9]' || true
  status=1
fi
if echo "$actual" | grep -q '@'; then
  echo "decorated stdcall names exported by $(basename "$dll") ($arch):"
  echo "$actual" | grep '@'
  status=1
fi
[ $status -eq 0 ] && echo "export table of $(basename "$dll") ($arch): $(echo "$actual" | wc -l) entries as expected"
exit $status
