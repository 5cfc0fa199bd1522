#!/bin/sh
# Every header and source of the module and the runtime carries one
# identification string in the exact form, naming its own file, and the
# strings are present in the built libraries for what(1)-style tools.
# usage: check_idents.sh SOURCE_DIR LIBRARY...
set -eu
top=$1; shift
libs="$*"
fail=0
found=$(for lib in $libs; do strings -a "$lib"; done | grep '@(#)' || true)
for f in "$top"/include/*.h "$top"/sock/*.h "$top"/sock/*.cpp "$top"/runtime/*.cpp; do
  name=$(basename "$f")
  texts=$(grep -o '"@(#)[^"]*"' "$f" | tr -d '"' || true)
  if [ "$name" = qelsglob.h ]; then
    [ -z "$texts" ] || { echo "$name: the globals include file carries no identification"; fail=1; }
    continue
  fi
  n=$(printf '%s' "$texts" | grep -c . || true)
  if [ "$n" -ne 1 ]; then echo "$name: $n identification strings, want 1"; fail=1; continue; fi
  esc=$(printf '%s' "$name" | sed 's/\./\\./g')
  if ! printf '%s\n' "$texts" | grep -Eq "^@\(#\)  $esc     \\\$Revision: [0-9]+(\.[0-9]+)* \\\$     \\\$Date:: [A-Z][a-z]{2} [0-9]{2} [0-9]{4}\\\$\$"; then
    echo "$name: malformed identification: $texts"; fail=1; continue
  fi
  case "$f" in
    */include/qelsock.h) ;;  # host header: not compiled into the libraries
    *) printf '%s\n' "$found" | grep -qxF "$texts" || { echo "$name: not in the built libraries"; fail=1; } ;;
  esac
done
[ "$fail" -eq 0 ] && echo "identification strings: all present and well-formed"
exit "$fail"
