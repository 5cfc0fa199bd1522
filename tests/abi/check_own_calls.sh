#!/bin/sh
# The module's calls to its own exported functions must bind inside the
# module: no relocation of the library may name one of them, or a host that
# defines a function of the same name (a trim(), a GetSem()) takes its
# place.  The exported data objects are bound through the dynamic symbol
# table on purpose: host and module share them.
#
# usage: check_own_calls.sh LIBRARY
set -eu
lib=$1
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }')
[ -n "$functions" ] || { echo "check_own_calls: no exported functions in $lib" >&2; exit 1; }
# readelf -r: offset, info, type, symbol value, symbol name (+ addend).
bound=$(readelf -rW "$lib" | awk -v names="$functions" '
  BEGIN { n = split(names, a, "\n"); for (i = 1; i <= n; i++) own[a[i]] = 1 }
  NF >= 5 && $1 ~ /^[0-9a-f]+$/ { sym = $5; sub(/@.*/, "", sym); if (sym in own) print $3, sym }')
if [ -n "$bound" ]; then
  echo "check_own_calls: $lib reaches its own exported functions through the dynamic symbol table:" >&2
  echo "$bound" >&2
  exit 1
fi
echo "check_own_calls: $(echo "$functions" | wc -l) exported functions, none bound through the dynamic symbol table"
