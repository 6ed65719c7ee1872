# Helpers of the bridge's end-to-end scripts (sourced): checks that count
# failures in $failures, Windows paths, and curl's status code.

check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
contains() {  # contains DESCRIPTION NEEDLE FILE
  if grep -qF -- "$2" "$3"; then echo "ok   $1"; else echo "FAIL $1: [$2] not in $3"; cat "$3"; failures=$((failures + 1)); fi
}
lacks() {  # lacks DESCRIPTION NEEDLE FILE
  if grep -qF -- "$2" "$3"; then echo "FAIL $1: [$2] found in $3"; failures=$((failures + 1)); else echo "ok   $1"; fi
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

CURL=(curl -s --noproxy '*' -m 30)
http_status() {  # http_status URL [curl args...]: prints the status code
  local url=$1; shift
  "${CURL[@]}" -o /dev/null -w '%{http_code}' "$@" "$url"
}
