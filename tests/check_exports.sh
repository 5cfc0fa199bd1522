#!/bin/sh
# The library's dynamic symbol table defines exactly the documented names.
# usage: check_exports.sh LIBRARY EXPECTED_LIST
set -eu
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | LC_ALL=C sort -u)
want=$(LC_ALL=C sort -u "$expected")
if [ "$actual" = "$want" ]; then
  echo "exports: $(printf '%s\n' "$actual" | wc -l) names, as documented"
  exit 0
fi
echo "exported names differ from the documented list (< documented, > exported):"
printf '%s\n' "$want" > /tmp/qel_exports_want.$$
printf '%s\n' "$actual" | diff /tmp/qel_exports_want.$$ - || true
rm -f /tmp/qel_exports_want.$$
exit 1
