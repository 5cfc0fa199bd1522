#!/usr/bin/env bash
# The scale benchmark: the module and the floor side by side, every trial
# in a network namespace of its own (run as root).  Builds qelscale for
# x86_64 (build/scale-bench-x86_64) and 32-bit x86 (build/scale-bench-x86),
# Release.
#
#   bash bench/scale/run.sh           the full run (about 7 minutes): held
#                                     connections at N = 100, 1000, 4000,
#                                     10000 (x86: up to 4000), then 60 s of
#                                     churn; tables in
#                                     build/scale-bench-x86_64/scale-results.md
#   bash bench/scale/run.sh --smoke   the same pipeline briefly (small N, a
#                                     few seconds of churn)
#
# QEL_BEFORE_LIB=DIR adds a churn run with the module of DIR (another
# build's libqelsock.so.6, found through LD_LIBRARY_PATH) in place of this
# tree's, for a before-and-after comparison; its failures are reported,
# not fatal.
#
# Fails when any connection fails or any byte comes back wrong; the
# figures themselves never fail a run.
set -euo pipefail
cd "$(dirname "$0")/../.."

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  *) echo "usage: bash bench/scale/run.sh [--smoke]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/scale: needs root for its network namespaces" >&2
  exit 1
fi

build() { # dir, then the compiler flags' environment
  local dir=$1
  mkdir -p "$dir"
  { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCH=ON -DQEL_WERROR=ON &&
    cmake --build "$dir" -j"$(nproc)" --target qelscale; } >"$dir/scale-build.log" 2>&1 ||
    { cat "$dir/scale-build.log" >&2; exit 1; }
}
build build/scale-bench-x86_64
CFLAGS=-m32 CXXFLAGS=-m32 LDFLAGS=-m32 build build/scale-bench-x86
bin64=build/scale-bench-x86_64/bench/scale/qelscale
bin32=build/scale-bench-x86/bench/scale/qelscale
out=build/scale-bench-x86_64/scale-results.md
log=build/scale-bench-x86_64/scale-log.txt

if [ "$mode" = smoke ]; then
  sizes64="50 200"; sizes32="50"; reps=1; churn=3
else
  sizes64="100 1000 4000 10000"; sizes32="100 1000 4000"; reps=3; churn=60
fi
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))

status=0
: >"$log"
hold_table() { # binary, sizes
  local bin=$1 n
  echo "| N | connect all, ms (module / floor) | ratio | turn p50, µs | turn p99, µs | RSS per connection, requester, KiB | RSS per connection, server, KiB |"
  echo "|---|---|---|---|---|---|---|"
  for n in $2; do
    "$bin" hold --n "$n" --reps "$reps" >>"$log" 2>&1 || echo "hold N=$n FAILED" >>"$log"
    grep '^| ' "$log" | tail -1
  done
}

{
  echo "Machine: $(nproc) cores, kernel $(uname -r); descriptors per process $(ulimit -n) (hard $(ulimit -Hn));"
  echo "local ports $(tr '\t' '-' </proc/sys/net/ipv4/ip_local_port_range) (namespace default), pid_max $(cat /proc/sys/kernel/pid_max); $(date -u '+%Y-%m-%d %H:%M') UTC."
  echo
  echo "x86_64, medians of $reps trials each:"
  echo
  hold_table "$bin64" "$sizes64"
  echo
  echo "x86 (32-bit), medians of $reps trials each:"
  echo
  hold_table "$bin32" "$sizes32"
  echo
  echo "Churn, $threads requesting and $threads serving threads, ${churn} s each (x86_64):"
  echo
  "$bin64" churn --seconds "$churn" --threads "$threads" >>"$log" 2>&1 || echo "churn FAILED" >>"$log"
  grep '^impl=' "$log" | tail -2
  grep '^churn' "$log" | tail -1
  if [ -n "${QEL_BEFORE_LIB:-}" ]; then
    echo
    echo "Churn with the module of $QEL_BEFORE_LIB:"
    echo
    LD_LIBRARY_PATH=$QEL_BEFORE_LIB "$bin64" churn --seconds "$churn" --threads "$threads" --allow-failures >>"$log" 2>&1 || true
    grep '^# module\|^impl=' "$log" | tail -3
    grep '^churn' "$log" | tail -1
  fi
} | tee "$out"

if grep -q 'trial failed\|FAILED' "$log"; then status=1; fi
grep -q '^| 50 \|^| 100 ' "$out" || status=1
echo "bench/scale: log in $log, tables in $out"
[ "$status" -eq 0 ] || echo "bench/scale: a connection failed or a byte was wrong (see $log)" >&2
exit "$status"
