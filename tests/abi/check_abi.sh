#!/bin/sh
# Compares the interface of a built module with the recorded one (libabigail):
# the exported functions and data, their C signatures and the records they
# take.  Any difference fails: an incompatible one needs a new soname, and a
# compatible one a new record, made in the same commit with
#
#   sh tests/abi/check_abi.sh --update LIBRARY RECORD
#
# usage: check_abi.sh [--update] LIBRARY RECORD
set -eu
update=no
if [ "${1:-}" = "--update" ]; then update=yes; shift; fi
lib=$1 record=$2

# The record leaves out where the sources and the build were, so that every
# clone and build folder compares alike.
src=$(cd "$(dirname "$0")/../.." && pwd)
dump() { abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$lib" | sed "s|path='$src/|path='|g"; }

if ! readelf -S "$lib" | grep -q '\.debug_info'; then
  echo "check_abi: $lib has no debugging information, which the comparison needs" >&2
  exit 1
fi
if [ "$update" = yes ]; then
  dump >"$record"
  echo "check_abi: recorded the interface of $lib in $record"
  exit 0
fi
[ -f "$record" ] || { echo "check_abi: no record $record (make it with --update)" >&2; exit 1; }
rc=0
abidiff --no-show-locs "$record" "$lib" || rc=$?
case $rc in
  0) echo "check_abi: $lib has the recorded interface ($(basename "$record"))" ;;
  *) [ $((rc & 8)) -ne 0 ] && echo "check_abi: INCOMPATIBLE change: it needs a new soname and major version" >&2
     [ $((rc & 1)) -ne 0 ] && echo "check_abi: abidiff failed" >&2
     echo "check_abi: $lib differs from $record (abidiff exit $rc); if the change is meant, update the record" >&2
     exit 1 ;;
esac
