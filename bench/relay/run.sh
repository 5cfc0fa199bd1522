#!/usr/bin/env bash
# The relay measured side by side with three other paths to one Derby
# network server: straight to the server, through `qelhost relay`, through
# `qelhost relay --trace FILE`, and through haproxy in TCP mode, the
# reference gateway.  A JDBC workload of prepared inserts and selects
# (RelayLoad.java, built with javac into the work folder) runs with each
# client count on each path in turn, round after round; the tables hold
# the medians over the rounds.
#
#   bash bench/relay/run.sh           the full run (1, 16 and 200 clients,
#                                     7 rounds of 6 s a path; about 12 min),
#                                     then bench/relay/RESULTS.md
#   bash bench/relay/run.sh --smoke   every path briefly with 1 and 8 clients;
#                                     writes nothing outside its work folder
#
# Fails when a path reads back anything but what was written, or cannot
# serve the smoke's clients; timings never fail a run.  Everything it
# starts listens on 127.0.0.1 only and is stopped when it ends, whatever
# the outcome.
#
# RELAY_OPTS, when set, replaces the relay's options (the script's choice
# is printed); RELAYBENCH_CLIENTS (1,16,200), RELAYBENCH_ROUNDS (7) and
# RELAYBENCH_SECONDS (6) change the full run's client counts, rounds and
# measured seconds a path.  RELAYBENCH_QELHOST names a qelhost that is
# already built (the module it loads with it); the build is then skipped.
set -uo pipefail
cd "$(dirname "$0")/../.."

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  *) echo "usage: bash bench/relay/run.sh [--smoke]" >&2; exit 2 ;;
esac

build=build/relaybench
qelhost=${RELAYBENCH_QELHOST:-$build/host/qelhost}
if [ "$mode" = smoke ]; then
  clients=1,8 rounds=1 warmup=0.5 seconds=2 life=240 strict=--strict
else
  clients=${RELAYBENCH_CLIENTS:-1,16,200} rounds=${RELAYBENCH_ROUNDS:-7} warmup=1 seconds=${RELAYBENCH_SECONDS:-6} strict=
  life=$((3 * 4 * rounds * (10 + ${seconds%.*}) + 1200))
fi

# Derby's network server, process groups under the run's time limit, the
# work folder and the cleanup that stops everything: the tests' kit.
DERBY_LIFE=$life
# shellcheck source=tests/derby/derby_kit.sh
. tests/derby/derby_kit.sh
kit_begin relaybench
work=$KIT_DIR
for tool in javac haproxy ss; do
  command -v "$tool" >/dev/null || fail "no $tool on PATH (scripts/install-deps.sh installs it)"
done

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

listener relay "$qelhost" relay "${relay_args[@]}" @PORT@ 127.0.0.1 "$derby_port"
relay_port=$PORT relay_pid=$BG_CHILD
note "qelhost relay ${relay_opts:+$relay_opts }on port $relay_port (pid $relay_pid)"
paths=(--path "direct:$derby_port" --path "relay:$relay_port:$relay_pid")

trace_file=$work/relay.trace
if [ "$has_trace" = 1 ]; then
  listener relay-trace "$qelhost" relay "${relay_args[@]}" --trace "$trace_file" @PORT@ 127.0.0.1 "$derby_port"
  trace_port=$PORT trace_pid=$BG_CHILD
  note "qelhost relay ${relay_opts:+$relay_opts }--trace FILE on port $trace_port (pid $trace_pid)"
  paths+=(--path "relay+trace:$trace_port:$trace_pid" --trace-file "$trace_file")
else
  note "this relay has no --trace: the relay+trace path is left out"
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

mkdir -p "$work/classes"
javac -d "$work/classes" bench/relay/RelayLoad.java >"$work/javac.log" 2>&1 ||
  fail "javac: $(cat "$work/javac.log")"

note "clients $clients, $rounds rounds, ${warmup} s warm-up and $seconds s measured a path"
background load java -cp "$DERBY_JARS/derbyclient.jar:$work/classes" RelayLoad "${paths[@]}" \
  --clients "$clients" --rounds "$rounds" --warmup "$warmup" --seconds "$seconds" $strict \
  --tsv "$work/runs.tsv" --md "$work/tables.md" || fail "the workload did not start"
load_pid=$BG_PID
# In the background, so that a signal to this script is handled at once.
tail -n +1 -f --pid="$load_pid" "$work/load.log" &
tail_pid=$!
status=0
kit_wait "$load_pid" || status=$?
wait "$tail_pid"
[ "$status" -eq 0 ] || fail "the workload ended with status $status"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

for p in "relay:$relay_pid" "haproxy:$haproxy_pid" ${trace_pid:+"relay+trace:$trace_pid"}; do
  kill -0 "${p#*:}" 2>/dev/null || fail "${p%%:*} ended during the run"
done
grep -q -E "^qelhost: " "$work/relay.log" "$work"/relay-trace.log 2>/dev/null &&
  fail "the relay reported failures: $(grep -h -m3 -E "^qelhost: " "$work"/relay*.log)"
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
  exit 0
fi

# The full run's report.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
jvm=$(java -version 2>&1 | sed -n 2p)
hap=$(haproxy -v | head -1 | sed -E 's/ - https?:.*$//')
relay_rev=$(git log -1 --date=format:'%Y-%m-%d %H:%M' --format='commit %h of %cd' -- host/ 2>/dev/null)
{
  echo "# The relay against Derby straight and haproxy"
  echo
  echo "Written by \`bash bench/relay/run.sh\` (the whole file is replaced by the next full run)."
  echo
  echo "Machine: $cpu, $(nproc) cores, kernel $(uname -r); $(date -u '+%Y-%m-%d %H:%M') UTC."
  echo "Load average (1, 5, 15 min) before the run: $load_before; after: $load_after."
  echo "JVM: $jvm. Server: $derby_version (Debian's), durability \`test\`."
  echo "Reference gateway: $hap, \`mode tcp\`, its defaults otherwise (\`bench/relay/haproxy.cfg\`)."
  echo "Relay: \`qelhost relay ${relay_opts:+$relay_opts }PORT 127.0.0.1 DERBY_PORT\` (Release build), host/ as of $relay_rev."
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
  echo "four paths in turn, $rounds rounds, each round starting one path further on. The figures"
  echo "are the medians over the rounds of each round's throughput (statements a second, all"
  echo "three kinds) and of each round's p50 and p99 over every statement; \`vs direct\` is the"
  echo "path's median over direct's (throughput above 1 is faster, p50 below 1 is faster)."
  echo "The throughput spread is (highest - lowest) / median over the rounds: a ratio between"
  echo "two paths that differs from 1 by less than their spreads is within this machine's noise."
  echo "The goals below are checked on these medians as they stand: the relay's throughput at"
  echo "least haproxy's and its p50 at most haproxy's; the relay's p50 at most 1.10 times"
  echo "direct's; the tracing relay's throughput at least 0.90 times the relay's."
  echo "Client JVM, Derby, relays and haproxy share the machine's cores, so the 200-client"
  echo "figures include the gateways' competition for CPU with the server they front."
  echo
  echo "Threads and RSS come from /proc/PID/status of each gateway: idle (300 ms after the"
  echo "previous run's connections closed) and with all the clients connected, before the"
  echo "workload; RSS per connection is (RSS with N - RSS idle) / N, for the first round of"
  echo "each client count and the median over the rounds. Memory that a process keeps after its"
  echo "connections end (thread stacks and heap kept for reuse) is idle RSS in the next round,"
  echo "so the first round's figure is the one that shows what N connections cost."
  echo "CPU is the gateway's user and system time over the measured seconds (1.00 is one core"
  echo "busy all the time), and per statement that time over the statements."
  if [ "$has_trace" = 1 ] && [ "$traced" -gt 0 ]; then
    echo "The tracing relay writes its trace to a file on the local disk; the workload notes what"
    echo "it grew by in each run (connects and warm-up included) and empties it after the run."
  elif [ "$has_trace" = 1 ]; then
    echo "**The tracing relay wrote no trace in this run: its figures are not those of tracing.**"
  fi
  echo
  echo "## Results"
  echo
  cat "$work/tables.md"
  echo
  echo "## Every run"
  echo
  echo "In the order they ran; -1 is not measured (direct has no gateway process, and only the"
  echo "tracing relay has a trace). Seconds and statements are the measured part; inserted and"
  echo "read back count the warm-up too."
  echo
  echo '```'
  column -t -s $'\t' "$work/runs.tsv" 2>/dev/null || cat "$work/runs.tsv"
  echo '```'
} >bench/relay/RESULTS.md
note "wrote bench/relay/RESULTS.md"
