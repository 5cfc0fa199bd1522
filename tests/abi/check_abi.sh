#!/bin/sh
# Compares the interface of a built module with the one recorded for its
# target under abi/, in two ways:
#   abi/interface-TARGET.txt   what a host compiled for the target sees
#                              through the host header (interface_dump):
#                              every function's C type, the data objects,
#                              the three records field by field;
#   abi/libqelsock-TARGET.abi  what libabigail reads from the library: its
#                              soname, the exported symbols and the types
#                              it can tie to them.
# Any difference fails.  An incompatible change needs a new soname and
# first version number; a meant change a new record, made in the same
# commit with
#
#   sh tests/abi/check_abi.sh --update LIBRARY DUMP_PROGRAM TARGET
#
# usage: check_abi.sh [--update] LIBRARY DUMP_PROGRAM TARGET
set -eu
update=no
if [ "${1:-}" = "--update" ]; then update=yes; shift; fi
lib=$1 dump=$2 target=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
text=$src/abi/interface-$target.txt
abi=$src/abi/libqelsock-$target.abi

# The libabigail record leaves out where the sources and the build were,
# so that every clone and build folder compares alike.
abi_dump() { abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$lib" | sed "s|path='$src/|path='|g"; }

if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "check_abi: $lib has no debugging information, which libabigail needs" >&2
  exit 1
fi
if [ "$update" = yes ]; then
  "$dump" >"$text"
  abi_dump >"$abi"
  echo "check_abi: recorded the interface of $lib in $text and $abi"
  exit 0
fi
for f in "$text" "$abi"; do
  [ -f "$f" ] || { echo "check_abi: no record $f (make it with --update)" >&2; exit 1; }
done

failed=no
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dump" >"$out"
if ! diff -u "$text" "$out" >&2; then
  echo "check_abi: the interface seen through the host header differs from $(basename "$text")" >&2
  failed=yes
fi
rc=0
abidiff --no-show-locs "$abi" "$lib" >&2 || rc=$?
if [ "$rc" -ne 0 ]; then
  [ $((rc & 8)) -ne 0 ] && echo "check_abi: libabigail finds an INCOMPATIBLE change" >&2
  [ $((rc & 1)) -ne 0 ] && echo "check_abi: abidiff failed" >&2
  echo "check_abi: the library differs from $(basename "$abi") (abidiff exit $rc)" >&2
  failed=yes
fi
if [ "$failed" = yes ]; then
  echo "check_abi: an incompatible change needs a new soname; a meant change, new records (--update)" >&2
  exit 1
fi
echo "check_abi: $(basename "$lib") has the recorded interface of $target ($(grep -c '^function' "$text") functions, $(grep -c '^data' "$text") data objects, $(grep -c '^record' "$text") records)"
