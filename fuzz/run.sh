#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and fuzzes each one for a
# bounded time, starting from the seed corpus in fuzz/corpus/<target>
# (the peek target from the dss target's as well).
#
#   bash fuzz/run.sh [SECONDS]     seconds per target, default 20 (CI)
#
# New inputs go to build/fuzz/corpus/<target>, findings (crash-*, leak-*,
# timeout-*) to build/fuzz/findings/<target>, the log to
# build/fuzz/<target>.log; the seed corpus is only read.  QEL_FUZZ_TARGETS
# limits the run to some of: recv name dss refusal peek sniff.  The recv
# target may grow inputs to 70000 bytes, room for the largest segment and
# its cut bytes; the name target to 200 bytes (64 of port field, then the
# names); the dss and peek targets to 262144 bytes, room for their Derby
# seeds (one direction of a session each, continued DSSs included) and for
# streams of several times the relay's 64 KiB buffer; the refusal target to
# 40000 bytes.  QEL_FUZZ_OUT names another build folder than build/fuzz
# (one's own, while others use the machine).  QEL_FUZZ_OPTS adds libFuzzer
# options (they win over these); a long run, 2 processes:
#   QEL_FUZZ_OPTS="-fork=2" bash fuzz/run.sh 600
# A finding is replayed with: build/fuzz/fuzz_<target> <file>
# The dss target's Derby seeds are made again with fuzz/capture_dss.sh; the
# peek target starts from them too, and from DSSs of SQLCAs made by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
targets=${QEL_FUZZ_TARGETS:-"recv name dss refusal peek sniff"}
root=$(pwd)
out=${QEL_FUZZ_OUT:-build/fuzz}

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S fuzz -B "$out" >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null

status=0
summary=()
for t in $targets; do
  corpus=$root/$out/corpus/$t findings=$root/$out/findings/$t log=$root/$out/$t.log
  work=$root/$out/work/$t # libFuzzer's own files (fuzz-N.log of -fork and -jobs)
  case $t in
    recv) max_len=70000 ;;
    dss | peek) max_len=262144 ;;
    refusal) max_len=40000 ;; # a first DSS of up to 32767 bytes and what follows it
    *) max_len=200 ;;
  esac
  seeds=("$root/fuzz/corpus/$t")
  # The peek target reads the same DSS streams as the dss target: its
  # seeds are the dss target's Derby sessions and its own SQLCAs.
  [ "$t" = peek ] && seeds+=("$root/fuzz/corpus/dss")
  # The sniff target's seeds: TLS ClientHellos, and the first DSSs of the
  # dss target's Derby sessions.
  [ "$t" = sniff ] && seeds+=("$root/fuzz/corpus/dss")
  mkdir -p "$corpus" "$findings" "$work"
  echo "=== fuzz $t: ${seconds} s"
  # -timeout: one input taking this long is a finding (the module has no
  # time-outs of its own, so a hang shows here).
  # shellcheck disable=SC2086
  if (cd "$work" && "$root/$out/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
        -max_len=$max_len -print_final_stats=1 -artifact_prefix="$findings/" ${QEL_FUZZ_OPTS:-} \
        "$corpus" "${seeds[@]}") >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    grep -E "fuzz check failed|ERROR: |SUMMARY: |runtime error|Test unit written" "$log" >&2 || true
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # With -fork the log has no final stats: the last progress line counts
  # the executions of all jobs.
  if [ -z "$execs" ]; then
    execs=$(sed -n -E 's/^#([0-9]+): cov: .*/\1/p' "$log" | tail -1)
    [ -n "$execs" ] && rate=$((execs / seconds))
  fi
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+(/[0-9a-zA-Z]+)?' "$log" | tail -1 || true)
  found=$(find "$findings" -type f | wc -l)
  summary+=("$t: $result, ${execs:-?} executions (${rate:-?}/s), ${cov:-no coverage line}, findings: $found")
done

printf '=== %s\n' "${summary[@]}"
exit $status
