#!/usr/bin/env bash
# The relay's soak for as long as wanted: the test derby.soak
# (tests/derby/derby_soak_test.sh) with a duration of its own.  Requesters
# write rows through the relay to two Derby network servers while the
# servers are killed and started again in turn, the relay takes storms of
# SIGHUP, and raw requesters reset and stall inside DSSs; at the end every
# committed row is on its server exactly once, none that failed is
# anywhere, and the relay's descriptors, threads and resident memory are
# back to their start.  Exit status 0 when all of that held.
#
#   bash bench/relay/soak.sh SECONDS [QELHOST]
#
# QELHOST is a built qelhost (build/host/qelhost unless given), so the
# soak runs on any build, the 32-bit one and the sanitizers' included;
# under a sanitizer or valgrind set SOAK_RSS_SLACK_KB=none, as the test
# command does: their allocators keep what is freed.  A requester commits at most
# 100 rows a second, so an hour holds some 3 million rows.
set -uo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] && [ $# -le 2 ] && [[ "$1" =~ ^[0-9]+$ ]] ||
  { echo "usage: bash bench/relay/soak.sh SECONDS [QELHOST]" >&2; exit 2; }
qelhost=${2:-build/host/qelhost}
[ -x "$qelhost" ] || { echo "soak: no $qelhost (build it first, or name one)" >&2; exit 2; }
exec bash tests/derby/derby_soak_test.sh "$qelhost" "$1"
