#!/usr/bin/env bash
# The relay measured side by side with five other paths to one Derby
# network server: straight to the server; through the least a gateway can
# do, forwarder.c (a thread each way of each connection, blocking reads
# and writes; built with the system's cc into the work folder), the floor
# the gateways are set against; through `qelhost relay`; through
# `qelhost relay --trace FILE`; through `qelhost relay --metrics
# 127.0.0.1:0`, its metrics fetched once a second while it is measured;
# and through haproxy in TCP mode, the reference gateway.  A JDBC workload
# of prepared inserts and selects (RelayLoad.java, built with javac into
# the work folder) runs with each client count on each path in turn,
# round after round; the tables hold the medians over the rounds of
# statements a second, p50 and p99, and each gateway's CPU time a
# statement (from /proc/PID/stat over the measured seconds), with the
# ratios relay/forwarder, relay+trace/relay, relay+metrics/relay and
# haproxy/forwarder.  After its rounds each client count has one more
# short run on each gateway, apart from the timed ones, in which perf
# (where it may count the system call tracepoint) or else strace -f -c
# counts the gateway's system calls, a statement.
#
#   bash bench/relay/run.sh           the full run (1, 16 and 64 clients,
#                                     7 rounds of 6 s a path; about 17 min),
#                                     then bench/relay/RESULTS.md
#   bash bench/relay/run.sh --smoke   every path briefly with 1 and 8 clients,
#                                     then bench/relay/scale.sh --smoke;
#                                     writes nothing outside its work folder
#
# Fails when a path reads back anything but what was written, or cannot
# serve the smoke's clients, or a fetch of the metrics fails or answers
# other than 200 with a body; timings and counts never fail a run.
# Everything it starts listens on 127.0.0.1 only and is stopped when it
# ends, whatever the outcome.
#
# RELAY_OPTS, when set, replaces the relay's options (the script's choice
# is printed); RELAYBENCH_CLIENTS (1,16,64), RELAYBENCH_ROUNDS (7) and
# RELAYBENCH_SECONDS (6) change the full run's client counts, rounds and
# measured seconds a path.  RELAYBENCH_QELHOST names a qelhost that is
# already built (the module it loads with it); the build is then skipped.
# QEL_BENCH_OUT names the folder it builds into otherwise (build/relaybench).
# RELAYBENCH_OUT names the full run's report (a path from the repository's
# top) in place of bench/relay/RESULTS.md, for a trial whose figures are
# not to stay.
set -uo pipefail
cd "$(dirname "$0")/../.."

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  *) echo "usage: bash bench/relay/run.sh [--smoke]" >&2; exit 2 ;;
esac

build=${QEL_BENCH_OUT:-build/relaybench}
qelhost=${RELAYBENCH_QELHOST:-$build/host/qelhost}
out=${RELAYBENCH_OUT:-bench/relay/RESULTS.md}
if [ "$mode" = smoke ]; then
  clients=1,8 rounds=1 warmup=0.5 seconds=2 count_seconds=0.5 life=240 strict=--strict
else
  clients=${RELAYBENCH_CLIENTS:-1,16,64} rounds=${RELAYBENCH_ROUNDS:-7} warmup=1 seconds=${RELAYBENCH_SECONDS:-6} strict=
  count_seconds=2
  # client counts x 6 paths x (the rounds and the system calls' round)
  ncounts=$(($(tr -cd , <<<"$clients" | wc -c) + 1))
  life=$((ncounts * 6 * (rounds + 1) * (10 + ${seconds%.*}) + 1200))
fi

# Derby's network server, process groups under the run's time limit, the
# work folder and the cleanup that stops everything: the tests' kit.
DERBY_LIFE=$life
# shellcheck source=tests/derby/derby_kit.sh
. tests/derby/derby_kit.sh
kit_begin relaybench
work=$KIT_DIR
for tool in javac haproxy ss cc; do
  command -v "$tool" >/dev/null || fail "no $tool on PATH (scripts/install-deps.sh installs it)"
done

# What host/ holds as it is built, for the report: it may change while
# the benchmark runs.
relay_rev=$(git log -1 --date=format:'%Y-%m-%d %H:%M' --format='commit %h of %cd' -- host/ 2>/dev/null)
[ -n "$(git status --porcelain -- host/ 2>/dev/null)" ] && relay_rev="$relay_rev with changes not committed"
if [ -z "${RELAYBENCH_QELHOST:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_WERROR=ON >/dev/null || fail "cmake configure"
  cmake --build "$build" -j"$(nproc)" >/dev/null || fail "cmake build"
fi
[ -x "$qelhost" ] || fail "no $qelhost"

# background NAME CMD...: kit_background, with the pid of the time limit
# in BG_PID and that of CMD itself (its child, whose /proc is read) in
# BG_CHILD.
background() {
  local i
  kit_background "$@"
  BG_PID=$KIT_PID
  BG_CHILD=
  for ((i = 0; i < 50; i++)); do
    BG_CHILD=$(ps -o pid= --ppid "$BG_PID" | head -1 | tr -d ' ')
    [ -n "$BG_CHILD" ] && return 0
    kill -0 "$BG_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A loopback port no socket uses, in any state, below the system's
# ephemeral range.  Another program may still take it before it is bound:
# the servers' starts below try again with another.
free_port() {
  local port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 12000))
    ss -Htan "sport = :$port" | grep -q . || { echo "$port"; return 0; }
  done
  return 1
}

# listener NAME CMD...: CMD, whose operands hold @PORT@ for the port to
# listen on, started with a free port until it listens (5 attempts);
# the port in PORT, the process in BG_CHILD.
listener() {
  local name=$1 attempt arg cmd
  shift
  for ((attempt = 1; attempt <= 5; attempt++)); do
    PORT=$(free_port) || fail "no free port for $name"
    cmd=()
    for arg in "$@"; do cmd+=("${arg//@PORT@/$PORT}"); done
    background "$name" "${cmd[@]}" || fail "$name did not start"
    listening "$PORT" 30 "$BG_CHILD" && return 0
    kill -0 "$BG_CHILD" 2>/dev/null && fail "$name does not listen on port $PORT within 30 s"
    grep -q -i "address already in use" "$work/$name.log" ||
      fail "$name ended at start: $(tail -n 3 "$work/$name.log")"
    note "port $PORT is taken meanwhile: $name tries another"
  done
  fail "$name found no free port in 5 attempts"
}

# listening PORT SECONDS PID: until something listens on PORT; fails after
# SECONDS, or at once when PID has ended.
listening() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Derby's network server with a data folder of its own.  Durability
# "test" leaves out the log's sync at each commit: the server's disk is
# not what is compared here.
mkdir -p "$work/derby"
echo "derby.system.durability=test" >"$work/derby/derby.properties"
derby_start
derby_port=$DERBY_PORT
derby_version="$DERBY_PRODUCT Network Server ${DERBY_VERSION%% - (*}"

# The relay's options: every connection at once needs the design that
# hands each accepted connection on; the older one serves one requester
# per worker (64 at most) and sets TCP_NODELAY only when asked.
help=$("$qelhost" --help 2>&1)
if grep -q -e "--trace" <<<"$help"; then
  has_trace=1
  relay_opts=${RELAY_OPTS-}
else
  has_trace=0
  relay_opts=${RELAY_OPTS---nodelay --workers 64}
fi
read -r -a relay_args <<<"$relay_opts"

# The floor: bench/relay/forwarder.c, on a port the system chooses and
# prints.
forwarder_cflags=(-O2 -Wall -Wextra -Werror -pthread)
cc "${forwarder_cflags[@]}" -o "$work/forwarder" bench/relay/forwarder.c >"$work/cc.log" 2>&1 ||
  fail "cc: $(cat "$work/cc.log")"
background forwarder "$work/forwarder" 0 "$derby_port" || fail "the forwarder did not start"
forwarder_pid=$BG_CHILD
forwarded="^forwarder: 127\.0\.0\.1 port [0-9]+ to "
line=$(kit_wait_line "$work/forwarder.log" "$forwarded" 30 "$forwarder_pid") ||
  fail "the forwarder does not listen: $(tail -n 3 "$work/forwarder.log")"
forwarder_port=$(sed -E 's/^forwarder: 127\.0\.0\.1 port ([0-9]+) .*$/\1/' <<<"$line")
note "forwarder on port $forwarder_port (pid $forwarder_pid)"
paths=(--path "direct:$derby_port" --path "forwarder:$forwarder_port:$forwarder_pid")

listener relay "$qelhost" relay "${relay_args[@]}" @PORT@ 127.0.0.1 "$derby_port"
relay_port=$PORT relay_pid=$BG_CHILD
note "qelhost relay ${relay_opts:+$relay_opts }on port $relay_port (pid $relay_pid)"
paths+=(--path "relay:$relay_port:$relay_pid")

trace_file=$work/relay.trace
if [ "$has_trace" = 1 ]; then
  listener relay-trace "$qelhost" relay "${relay_args[@]}" --trace "$trace_file" @PORT@ 127.0.0.1 "$derby_port"
  trace_port=$PORT trace_pid=$BG_CHILD
  note "qelhost relay ${relay_opts:+$relay_opts }--trace FILE on port $trace_port (pid $trace_pid)"
  paths+=(--path "relay+trace:$trace_port:$trace_pid" --trace-file "$trace_file")
else
  note "this relay has no --trace: the relay+trace path is left out"
fi

# The relay with its metrics on a port the system chooses and logs; the
# workload fetches them once a second while this path is measured, as a
# monitoring system would, and fails the run on any fetch that is not a
# 200 with a body.
if grep -q -e "--metrics" <<<"$help"; then
  has_metrics=1
  listener relay-metrics "$qelhost" relay "${relay_args[@]}" --metrics 127.0.0.1:0 @PORT@ 127.0.0.1 "$derby_port"
  metrics_relay_port=$PORT metrics_pid=$BG_CHILD
  served=" metrics on http://127\.0\.0\.1:[0-9]+/metrics"
  line=$(kit_wait_line "$work/relay-metrics.log" "$served" 30 "$metrics_pid") ||
    fail "the relay does not say where its metrics are: $(tail -n 3 "$work/relay-metrics.log")"
  metrics_port=$(sed -E 's|^.* metrics on http://127\.0\.0\.1:([0-9]+)/metrics.*$|\1|' <<<"$line")
  note "qelhost relay ${relay_opts:+$relay_opts }--metrics 127.0.0.1:0 on port $metrics_relay_port (pid $metrics_pid), metrics on port $metrics_port"
  paths+=(--path "relay+metrics:$metrics_relay_port:$metrics_pid" --metrics-url "http://127.0.0.1:$metrics_port/metrics")
else
  has_metrics=0
  note "this relay has no --metrics: the relay+metrics path is left out"
fi

# haproxy's configuration, one file a port (its own name holds the port).
sed -e "s/@SERVER_PORT@/$derby_port/" bench/relay/haproxy.cfg >"$work/haproxy.in"
sed -e "s/@LISTEN_PORT@/20000/" "$work/haproxy.in" >"$work/haproxy-check.cfg"
haproxy -c -q -f "$work/haproxy-check.cfg" >"$work/haproxy-check.log" 2>&1 ||
  fail "haproxy rejects its configuration: $(cat "$work/haproxy-check.log")"
listener haproxy bash -c 'sed -e "s/@LISTEN_PORT@/$1/" "$2" >"$2.$1" && exec haproxy -db -f "$2.$1"' \
  haproxy @PORT@ "$work/haproxy.in"
haproxy_port=$PORT haproxy_pid=$BG_CHILD
note "haproxy (mode tcp) on port $haproxy_port (pid $haproxy_pid)"
paths+=(--path "haproxy:$haproxy_port:$haproxy_pid")

# The system calls are counted by perf where it may count the system call
# tracepoint (it hardly slows the process counted), else by strace, which
# stops the process at every call; either way in a round of their own.
if perf stat -e raw_syscalls:sys_enter -x, -o /dev/null -- true >/dev/null 2>&1; then
  counter=perf counter_how="perf stat -e raw_syscalls:sys_enter -p PID"
  counter_cost="perf slows the gateway it counts a little"
elif command -v strace >/dev/null; then
  counter=strace counter_how="strace -f -c -p PID"
  counter_cost="strace slows the gateway it counts much, stopping it at every call"
else
  counter='' counter_how='' counter_cost=''
fi
count_args=()
[ -n "$counter" ] && count_args=(--syscalls "$counter" --syscall-seconds "$count_seconds")

mkdir -p "$work/classes"
javac -d "$work/classes" bench/relay/RelayLoad.java >"$work/javac.log" 2>&1 ||
  fail "javac: $(cat "$work/javac.log")"

note "clients $clients, $rounds rounds, ${warmup} s warm-up and $seconds s measured a path"
if [ -n "$counter" ]; then
  note "system calls counted by $counter, over $count_seconds s on each gateway after each client count's rounds"
else
  note "neither perf nor strace: the system calls are not counted"
fi
# Its temporary files (the counts' output) in the work folder.
background load java -Djava.io.tmpdir="$work" -cp "$DERBY_JARS/derbyclient.jar:$work/classes" RelayLoad \
  "${paths[@]}" --clients "$clients" --rounds "$rounds" --warmup "$warmup" --seconds "$seconds" $strict \
  "${count_args[@]}" --tsv "$work/runs.tsv" --md "$work/tables.md" || fail "the workload did not start"
load_pid=$BG_PID
# In the background, so that a signal to this script is handled at once.
tail -n +1 -f --pid="$load_pid" "$work/load.log" &
tail_pid=$!
status=0
kit_wait "$load_pid" || status=$?
wait "$tail_pid"
[ "$status" -eq 0 ] || fail "the workload ended with status $status"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

for p in "forwarder:$forwarder_pid" "relay:$relay_pid" "haproxy:$haproxy_pid" ${trace_pid:+"relay+trace:$trace_pid"} \
  ${metrics_pid:+"relay+metrics:$metrics_pid"}; do
  kill -0 "${p#*:}" 2>/dev/null || fail "${p%%:*} ended during the run"
done
grep -v -E "$forwarded" "$work/forwarder.log" | grep -q . &&
  fail "the forwarder reported failures: $(grep -v -E "$forwarded" "$work/forwarder.log" | head -3)"
grep -q -E "^[^ ]+ error " "$work"/relay*.log 2>/dev/null &&
  fail "the relay reported failures: $(grep -h -m3 -E "^[^ ]+ error " "$work"/relay*.log)"
# The workload empties the trace after each run and counts what it grew
# by; a benchmark of tracing needs a trace.  The full run still reports
# what it measured, saying so.
traced=0
if [ "$has_trace" = 1 ]; then
  traced=$(awk -F'\t' 'NR > 1 && $3 == "relay+trace" && $19 > 0 { n++ } END { print n + 0 }' "$work/runs.tsv")
  if [ "$traced" -eq 0 ]; then
    [ "$mode" = smoke ] && fail "the tracing relay wrote no trace"
    note "the tracing relay wrote no trace"
  fi
fi

if [ "$mode" = smoke ]; then
  note "smoke: every path read back what it wrote"
  # The cost per connection at scale, briefly, on the same build.
  bash bench/relay/scale.sh --smoke "$qelhost" || fail "the scale benchmark's smoke run"
  exit 0
fi

# The full run's report; the section that bench/relay/scale.sh writes
# stays as it was.
scale_section=$(sed -n '/^## Connections at scale$/,$p' "$out" 2>/dev/null)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
jvm=$(java -version 2>&1 | sed -n 2p)
hap=$(haproxy -v | head -1 | sed -E 's/ - https?:.*$//')
cc_version=$(cc --version | head -1)
{
  echo "# The relay against Derby straight, a minimal forwarder and haproxy"
  echo
  echo "Written by \`bash bench/relay/run.sh\` (the whole file is replaced by the next full run)."
  echo
  echo "Machine: $cpu, $(nproc) cores, kernel $(uname -r); $(date -u '+%Y-%m-%d %H:%M') UTC."
  echo "Load average (1, 5, 15 min) before the run: $load_before; after: $load_after."
  echo "JVM: $jvm. Server: $derby_version (Debian's), durability \`test\`."
  echo "Reference gateway: $hap, \`mode tcp\`, its defaults otherwise (\`bench/relay/haproxy.cfg\`)."
  echo "Relay: \`qelhost relay ${relay_opts:+$relay_opts }PORT 127.0.0.1 DERBY_PORT\` (Release build), host/ as of $relay_rev."
  if [ "$has_metrics" = 1 ]; then
    echo "Metrics: relay+metrics is the same relay with \`--metrics 127.0.0.1:0\`, its \`/metrics\` fetched once a second"
    echo "by the workload's own HTTP client (a GET, its body read to the end) over each of its measured runs."
  fi
  echo "Floor: \`bench/relay/forwarder.c\` ($cc_version, \`${forwarder_cflags[*]}\`): a thread each way of each connection,"
  echo "blocking \`read\` and \`write\` through a 64 KiB buffer, \`TCP_NODELAY\` on both sockets."
  if [ -n "$counter" ]; then
    echo "System calls: counted by \`$counter_how\`."
  else
    echo "System calls: not counted (neither perf nor strace is there)."
  fi
  echo
  echo "## How to read it"
  echo
  echo "One JVM runs the clients: a thread each, each with a connection of its own through Derby's"
  echo "network client (\`org.apache.derby.jdbc.ClientDriver\`) and a table of its own. A client"
  echo "inserts a row (prepared INSERT, autocommit), selects it back by its key (prepared SELECT),"
  echo "and after every 50th row selects the last 300 rows at once (a reply of about 28 KB, one"
  echo "query block); every value read back is compared with the one written, and the table's"
  echo "count and key sum at the end with the inserts. A statement's time runs from its execute"
  echo "to its last row read."
  echo
  echo "Each client count runs on each path for ${warmup} s of warm-up and $seconds s measured, the"
  echo "paths in turn, $rounds rounds, each round starting one path further on. The figures"
  echo "are the medians over the rounds of each round's throughput (statements a second, all"
  echo "three kinds) and of each round's p50 and p99 over every statement; \`vs direct\` is the"
  echo "path's median over direct's (throughput above 1 is faster, p50 below 1 is faster)."
  echo "The forwarder is the least a gateway can do, and the ratios set the gateways against it:"
  echo "relay / forwarder and haproxy / forwarder, and relay+trace / relay and relay+metrics / relay"
  echo "for what tracing and metrics cost, each the one path's median over the other's, read as above."
  echo "The throughput spread is (highest - lowest) / median over the rounds: a ratio between"
  echo "two paths that differs from 1 by less than their spreads is within this machine's noise."
  echo "The goals below are checked on these medians as they stand: the relay's throughput at"
  echo "least haproxy's and its p50 at most haproxy's; the relay's p50 at most 1.10 times"
  echo "direct's; the tracing relay's throughput at least 0.90 times the relay's; the relay with"
  echo "its metrics on and fetched once a second, at least 0.97 times the relay's."
  echo "Client JVM, Derby, forwarder, relays and haproxy share the machine's cores, so the"
  echo "${clients##*,}-client figures include the gateways' competition for CPU with the server they front."
  echo
  echo "CPU µs per statement is the gateway's user and system time (/proc/PID/stat) over the"
  echo "measured seconds, over the statements measured, the median over the rounds; direct has"
  echo "no gateway, and its cells stay empty."
  if [ -n "$counter" ]; then
    echo "System calls per statement come from one more run on each gateway after a client"
    echo "count's rounds (${warmup} s of warm-up, then $count_seconds s), in which \`$counter_how\` counts"
    echo "the calls of all the gateway's threads while the clients count the statements they"
    echo "complete; the one over the other. These runs (round \`sys\` below) enter no other"
    echo "figure: $counter_cost, and a gateway that waits for events in batches may"
    echo "need fewer calls a statement when slowed."
  else
    echo "**No system calls were counted in this run: neither perf nor strace is there.**"
  fi
  echo
  echo "Threads and RSS come from /proc/PID/status of each gateway: idle (300 ms after the"
  echo "previous run's connections closed) and with all the clients connected, before the"
  echo "workload; RSS per connection is (RSS with N - RSS idle) / N, for the first round of"
  echo "each client count and the median over the rounds. Memory that a process keeps after its"
  echo "connections end (thread stacks and heap kept for reuse) is idle RSS in the next round,"
  echo "so the first round's figure is the one that shows what N connections cost."
  echo "CPU (cores) is the gateway's user and system time over the measured seconds (1.00 is one"
  echo "core busy all the time)."
  if [ "$has_trace" = 1 ] && [ "$traced" -gt 0 ]; then
    echo "The tracing relay writes its trace to a file on the local disk; the workload notes what"
    echo "it grew by in each run (connects and warm-up included) and empties it after the run."
  elif [ "$has_trace" = 1 ]; then
    echo "**The tracing relay wrote no trace in this run: its figures are not those of tracing.**"
  fi
  if [ "$has_metrics" = 1 ]; then
    echo "The workload fetches relay+metrics' \`/metrics\` at the start of its measured seconds and"
    echo "each second after (its system calls' round too); a fetch that fails or answers other than"
    echo "200 with a body fails the run, so every fetch counted below was such an answer. The"
    echo "relay with \`--metrics\` also checks its server (an EXCSAT of its own, every 2 s unless"
    echo "\`--check-interval\` says otherwise) so that the server's state shows: that is part of what"
    echo "the path costs."
  else
    echo "**This relay has no \`--metrics\`: the relay+metrics path was left out.**"
  fi
  echo
  echo "## Results"
  echo
  cat "$work/tables.md"
  echo
  echo "## Every run"
  echo
  echo "In the order they ran; -1 is not measured (direct has no gateway process, only the"
  echo "tracing relay has a trace, only relay+metrics has metrics to fetch, and only the rounds"
  echo "\`sys\` count system calls). Seconds, statements and the fetches of the metrics (scrapes)"
  echo "are the measured part; inserted and read back count the warm-up too."
  echo
  echo '```'
  column -t -s $'\t' "$work/runs.tsv" 2>/dev/null || cat "$work/runs.tsv"
  echo '```'
  [ -n "$scale_section" ] && printf '\n%s\n' "$scale_section"
} >"$out"
note "wrote $out"
