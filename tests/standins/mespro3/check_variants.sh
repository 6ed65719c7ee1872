#!/usr/bin/env bash
# check_variants.sh OBJDUMP VARIANTS_DIR
# Each variant of mespro3.dll lacks exactly the one name it is built without.
set -euo pipefail
# The tools' output is read by its English words: the Wine environment's
# Russian locale (LC_ALL) would translate it.
export LC_ALL=C
objdump="$1"; dir="$2"
names() { "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/{m=1;next} m&&/^\t\[/{print $NF} /^$/{m=0}'; }
full=$(names "$dir/../mespro3.dll")
status=0
for v in "no_optional LogoutToken" "no_required InsertCertificateToSign"; do
  set -- $v
  missing=$(comm -23 <(echo "$full" | sort) <(names "$dir/$1/mespro3.dll" | sort))
  if [ "$missing" != "$2" ]; then echo "variant $1 lacks [$missing], expected [$2]"; status=1; fi
done
[ $status -eq 0 ] && echo "variants lack exactly their one name"
exit $status
