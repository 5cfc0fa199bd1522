#!/usr/bin/env bash
# The relay measured side by side with five other paths to one Derby
# network server: straight to the server; through the least a gateway can
# do, forwarder.c (a thread each way of each connection, blocking reads
# and writes; built with the system's cc into the work folder), the floor
# the gateways are set against; through `qelhost relay`; through
# `qelhost relay --trace FILE`; through `qelhost relay --metrics
# 127.0.0.1:0`, its metrics fetched once a second while it is measured;
# and through haproxy in TCP mode, the reference gateway; then the relay
# and haproxy again, each taking TLS on its listener (`qelhost relay
# --tls-cert C --tls-key K`, haproxy-tls.cfg's `bind ... ssl crt`) with
# one certificate made for the run, the server behind them as before and
# their clients asking for `ssl=basic`.  A JDBC workload
# of prepared inserts and selects (RelayLoad.java, built with javac into
# the work folder) runs with each client count on each path in turn,
# round after round; the tables hold the medians over the rounds of
# statements a second, p50 and p99, and each gateway's CPU time a
# statement (from /proc/PID/stat over the measured seconds), with the
# ratios relay/forwarder, relay+trace/relay, relay+metrics/relay and
# haproxy/forwarder.  After its rounds each client count has one more
# short run on each gateway, apart from the timed ones, in which perf
# (where it may count the system call tracepoint) or else strace -f -c
# counts the gateway's system calls, a statement.  Last, tls_handshakes.c
# opens new connections on 32 threads, each a full TLS handshake (or a
# plaintext connect), an EXCSAT and its reply, against the relay and
# haproxy with and without TLS, in rounds, all four in front of
# excsat_server.c so that what is measured is the gateways' cost of a
# connection and not a database's.
#
#   bash bench/relay/run.sh           the full run (1, 16 and 64 clients,
#                                     7 rounds of 6 s a path, then 7 rounds
#                                     of 5 s of handshakes; about 25 min),
#                                     then bench/relay/RESULTS.md
#   bash bench/relay/run.sh --smoke   every path briefly with 1 and 8 clients,
#                                     then bench/relay/scale.sh --smoke;
#                                     writes nothing outside its work folder
#
# Fails when a path reads back anything but what was written, or cannot
# serve the smoke's clients, or a fetch of the metrics fails or answers
# other than 200 with a body, or (in the smoke) a handshake or connection
# through a gateway fails; timings and counts never fail a run.  A relay
# without --tls-cert leaves its TLS paths out and says so.
# Everything it starts listens on 127.0.0.1 only and is stopped when it
# ends, whatever the outcome.
#
# RELAY_OPTS, when set, replaces the relay's options (the script's choice
# is printed); RELAYBENCH_CLIENTS (1,16,64), RELAYBENCH_ROUNDS (7) and
# RELAYBENCH_SECONDS (6) change the full run's client counts, rounds and
# measured seconds a path; RELAYBENCH_HANDSHAKE_SECONDS (5) the seconds of
# each handshake run.  RELAYBENCH_QELHOST names a qelhost that is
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
  clients=1,8 rounds=1 warmup=0.5 seconds=2 count_seconds=0.5 life=300 strict=--strict hs_seconds=1
else
  clients=${RELAYBENCH_CLIENTS:-1,16,64} rounds=${RELAYBENCH_ROUNDS:-7} warmup=1 seconds=${RELAYBENCH_SECONDS:-6} strict=
  count_seconds=2 hs_seconds=${RELAYBENCH_HANDSHAKE_SECONDS:-5}
  # client counts x 8 paths x (the rounds and the system calls' round),
  # then the rounds of 4 handshake runs
  ncounts=$(($(tr -cd , <<<"$clients" | wc -c) + 1))
  life=$((ncounts * 8 * (rounds + 1) * (10 + ${seconds%.*}) + rounds * 4 * (10 + ${hs_seconds%.*}) + 1200))
fi

# Derby's network server, process groups under the run's time limit, the
# work folder and the cleanup that stops everything: the tests' kit.
DERBY_LIFE=$life
# shellcheck source=tests/derby/derby_kit.sh
. tests/derby/derby_kit.sh
kit_begin relaybench
work=$KIT_DIR
for tool in javac haproxy ss cc openssl; do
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

# haproxy NAME CONFIG SERVER_PORT: haproxy with CONFIG in front of the
# server at SERVER_PORT, the PEM file of the run's certificate where it
# names one, through listener; its configuration one file a port (its own
# name holds the port), checked first.
haproxy_start() {
  local name=$1 in=$work/$1.in
  sed -e "s/@SERVER_PORT@/$3/" -e "s|@PEM@|${tls_pem:-}|" "$2" >"$in"
  sed -e "s/@LISTEN_PORT@/20000/" "$in" >"$work/$name-check.cfg"
  haproxy -c -q -f "$work/$name-check.cfg" >"$work/$name-check.log" 2>&1 ||
    fail "haproxy rejects $2: $(cat "$work/$name-check.log")"
  listener "$name" bash -c 'sed -e "s/@LISTEN_PORT@/$1/" "$2" >"$2.$1" && exec haproxy -db -f "$2.$1"' \
    haproxy @PORT@ "$in"
}

haproxy_start haproxy bench/relay/haproxy.cfg "$derby_port"
haproxy_port=$PORT haproxy_pid=$BG_CHILD
note "haproxy (mode tcp) on port $haproxy_port (pid $haproxy_pid)"
paths+=(--path "haproxy:$haproxy_port:$haproxy_pid")

# TLS: one certificate and key for both gateways, made for the run in a
# folder of its own that only this user may read (the relay refuses a key
# that others may); haproxy takes them as one PEM file.  ECDSA on P-256,
# self-signed for localhost and 127.0.0.1: the clients take it as it is.
tls_dir=$work/tls tls_cert=$work/tls/cert.pem tls_key=$work/tls/key.pem tls_pem=$work/tls/both.pem
tls_kind="ECDSA P-256, self-signed"
(umask 077 && mkdir -p "$tls_dir" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$tls_key" -out "$tls_cert" &&
  cat "$tls_cert" "$tls_key" >"$tls_pem") >"$work/openssl.log" 2>&1 ||
  fail "openssl: $(tail -n 3 "$work/openssl.log")"
if grep -q -e "--tls-cert" <<<"$help"; then
  has_tls=1
  listener relay-tls "$qelhost" relay "${relay_args[@]}" --tls-cert "$tls_cert" --tls-key "$tls_key" \
    @PORT@ 127.0.0.1 "$derby_port"
  tls_relay_port=$PORT tls_relay_pid=$BG_CHILD
  note "qelhost relay ${relay_opts:+$relay_opts }--tls-cert C --tls-key K on port $tls_relay_port (pid $tls_relay_pid)"
  paths+=(--path "relay+tls:$tls_relay_port:$tls_relay_pid" --tls basic)
else
  has_tls=0
  note "this relay has no --tls-cert: the relay+tls path and its handshakes are left out"
fi
haproxy_start haproxy-tls bench/relay/haproxy-tls.cfg "$derby_port"
tls_haproxy_port=$PORT tls_haproxy_pid=$BG_CHILD
note "haproxy (mode tcp, bind ... ssl crt) on port $tls_haproxy_port (pid $tls_haproxy_pid)"
paths+=(--path "haproxy+tls:$tls_haproxy_port:$tls_haproxy_pid" --tls basic)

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
  "${count_args[@]}" --tsv "$work/runs.tsv" --md "$work/tables.md" --tls-md "$work/tls.md" ||
  fail "the workload did not start"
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
  ${metrics_pid:+"relay+metrics:$metrics_pid"} ${tls_relay_pid:+"relay+tls:$tls_relay_pid"} \
  "haproxy+tls:$tls_haproxy_pid"; do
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

# New connections a second, each a full TLS handshake or a plaintext
# connect, then an EXCSAT and its reply, 32 at once: tls_handshakes.c
# (with OpenSSL, built here as the forwarder is) against the relay and
# haproxy, each plaintext and with TLS, as the workload's paths set them,
# now in front of excsat_server.c, which answers an EXCSAT at once with
# one thread: a database's cost of a connection is not what is compared.
# The four take turns over the rounds as the workload's paths do, each
# round starting one further on; each run's gateway CPU time is read
# from /proc/PID/stat over it.
for prog in tls_handshakes excsat_server; do
  libs=()
  [ "$prog" = tls_handshakes ] && libs=(-lssl -lcrypto)
  cc "${forwarder_cflags[@]}" -o "$work/$prog" "bench/relay/$prog.c" "${libs[@]}" >"$work/cc.log" 2>&1 ||
    fail "cc $prog: $(cat "$work/cc.log")"
done
background excsat-server "$work/excsat_server" 0 || fail "excsat_server did not start"
excsat_pid=$BG_CHILD
line=$(kit_wait_line "$work/excsat-server.log" "^excsat_server: 127\.0\.0\.1 port [0-9]+$" 30 "$excsat_pid") ||
  fail "excsat_server does not listen: $(tail -n 3 "$work/excsat-server.log")"
excsat_port=${line##* }
hs_gateways=()
listener relay-hs "$qelhost" relay "${relay_args[@]}" @PORT@ 127.0.0.1 "$excsat_port"
hs_gateways+=("relay:$PORT:$BG_CHILD:plain")
haproxy_start haproxy-hs bench/relay/haproxy.cfg "$excsat_port"
hs_gateways+=("haproxy:$PORT:$BG_CHILD:plain")
if [ "$has_tls" = 1 ]; then
  listener relay-tls-hs "$qelhost" relay "${relay_args[@]}" --tls-cert "$tls_cert" --tls-key "$tls_key" \
    @PORT@ 127.0.0.1 "$excsat_port"
  hs_gateways+=("relay+tls:$PORT:$BG_CHILD:tls")
fi
haproxy_start haproxy-tls-hs bench/relay/haproxy-tls.cfg "$excsat_port"
hs_gateways+=("haproxy+tls:$PORT:$BG_CHILD:tls")
hs_rounds=$rounds
note "handshakes: 32 threads, $hs_rounds rounds of $hs_seconds s a gateway, in front of excsat_server on port $excsat_port"
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo -1; }
printf 'round\tpath\tstatus\tconnections\tseconds\tper_s\tp50_us\tp99_us\tclient_cpu_us\tgateway_cpu_us\tfailed\tsuite\n' \
  >"$work/handshakes.tsv"
hs_failed=0
for ((r = 0; r < hs_rounds; r++)); do
  for ((k = 0; k < ${#hs_gateways[@]}; k++)); do
    IFS=: read -r hs_name hs_port hs_pid hs_kind <<<"${hs_gateways[$(((k + r) % ${#hs_gateways[@]}))]}"
    kill -0 "$hs_pid" 2>/dev/null || fail "$hs_name (pid $hs_pid), in front of excsat_server, has ended"
    plain=()
    [ "$hs_kind" = plain ] && plain=(--plain)
    sleep 0.3
    c0=$(cpu_ticks "$hs_pid")
    rc=0
    hs_out=$(timeout -k 5 $((${hs_seconds%.*} + 60)) "$work/tls_handshakes" "${plain[@]}" "$hs_port" "$hs_seconds" 32 \
      2>>"$work/handshakes.err") || rc=$?
    c1=$(cpu_ticks "$hs_pid")
    note "handshakes round $((r + 1)), $hs_name: ${hs_out:-no output (status $rc)}"
    [ "$rc" -eq 0 ] || hs_failed=1
    # handshakes: SUITE, 32 threads, N in S s, R a second, p50 X us, p99 Y us, client CPU C us each, F failed
    awk -v line="$hs_out" -v round=$((r + 1)) -v path="$hs_name" -v rc="$rc" -v c0="$c0" -v c1="$c1" -v hz="$ticks" 'BEGIN {
      if (!match(line, /, [0-9]+ threads, [0-9]+ in [0-9.]+ s, [0-9]+ a second, p50 [0-9]+ us, p99 [0-9]+ us, client CPU [0-9]+ us each, [0-9]+ failed$/)) {
        printf "%s\t%s\tfailed\t0\t0\t-1\t-1\t-1\t-1\t-1\t-1\t-\n", round, path
        exit
      }
      suite = substr(line, index(line, ": ") + 2, RSTART - index(line, ": ") - 2)
      split(substr(line, RSTART + 2), f, /[ ,]+/)
      # f: N threads N in S s R a second p50 X us p99 Y us client CPU C us each F failed
      gw = (c0 >= 0 && c1 >= 0 && f[3] > 0) ? (c1 - c0) * 1e6 / hz / f[3] : -1
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.1f\t%s\t%s\n", round, path, rc == 0 ? "ok" : "failed",
        f[3], f[5], f[7], f[11], f[14], f[18], gw, f[21], suite
    }' >>"$work/handshakes.tsv"
  done
done
[ "$mode" = smoke ] && [ "$hs_failed" = 1 ] &&
  fail "a connection through a gateway failed: $(head -n 3 "$work/handshakes.err")"
for g in "${hs_gateways[@]}"; do
  IFS=: read -r hs_name hs_port hs_pid hs_kind <<<"$g"
  kill -0 "$hs_pid" 2>/dev/null || fail "$hs_name, in front of excsat_server, ended during its handshakes"
done
grep -q -E "^[^ ]+ error " "$work"/relay*.log 2>/dev/null &&
  fail "the relay reported failures: $(grep -h -m3 -E "^[^ ]+ error " "$work"/relay*.log)"

if [ "$mode" = smoke ]; then
  note "smoke: every path read back what it wrote"
  # The cost per connection at scale, briefly, on the same build.
  bash bench/relay/scale.sh --smoke "$qelhost" || fail "the scale benchmark's smoke run"
  exit 0
fi

# The full run's report; the sections that bench/relay/scale.sh writes
# (and the one of the relay at scale before it) stay as they were, and so
# does the reading of the TLS figures, which is written by hand after a
# run (its first line says which).
scale_section=$(sed -n '/^## Connections at scale/,$p' "$out" 2>/dev/null)
tls_reading=$(awk '/^## What the TLS figures show$/ { on = 1; print; next } on && /^## / { exit } on' "$out" 2>/dev/null)
# The handshakes' medians over the rounds, a gateway: its rounds served,
# connections a second, p50, p99, the gateway's and the client's CPU per
# connection, the connections that failed over all rounds, what TLS the
# first run agreed.
handshake_table() {
  awk -F'\t' '
    function med(s,   a, n, i, j, t) {
      n = split(s, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n ? a[int((n + 1) / 2)] : "n/a"
    }
    NR == 1 { next }
    !($2 in seen) { seen[$2] = 1; order[++np] = $2; suite[$2] = $12 }
    { tried[$2]++; failed[$2] += ($11 > 0 ? $11 : 0) }
    $3 == "ok" { ok[$2]++; rate[$2] = rate[$2] " " $6; p50[$2] = p50[$2] " " $7; p99[$2] = p99[$2] " " $8
                 ccpu[$2] = ccpu[$2] " " $9; if ($10 >= 0) gcpu[$2] = gcpu[$2] " " $10 }
    END {
      print "| gateway | rounds ok | connections/s | p50 µs | p99 µs | gateway CPU µs per connection | client CPU µs per connection | failed | TLS |"
      print "|---|---|---|---|---|---|---|---|---|"
      for (i = 1; i <= np; i++) {
        g = order[i]
        printf "| %s | %d of %d | %s | %s | %s | %s | %s | %d | %s |\n", g, ok[g], tried[g], med(rate[g]), med(p50[g]),
          med(p99[g]), med(gcpu[g]), med(ccpu[g]), failed[g], suite[g]
        m[g] = med(rate[g]); c[g] = med(gcpu[g])
      }
      print ""
      if (("relay+tls" in m) && ("haproxy+tls" in m) && m["haproxy+tls"] > 0)
        printf "- handshakes a second, relay+tls / haproxy+tls: %.3f (goal at least 1: %s); gateway CPU a handshake, relay+tls / haproxy+tls: %.3f\n",
          m["relay+tls"] / m["haproxy+tls"], (m["relay+tls"] >= m["haproxy+tls"] ? "met" : "NOT met"),
          (c["haproxy+tls"] > 0 ? c["relay+tls"] / c["haproxy+tls"] : 0)
      if (("relay+tls" in m) && ("relay" in m) && m["relay"] > 0)
        printf "- relay+tls / relay (plaintext connections a second): %.3f\n", m["relay+tls"] / m["relay"]
      if (("haproxy+tls" in m) && ("haproxy" in m) && m["haproxy"] > 0)
        printf "- haproxy+tls / haproxy (plaintext connections a second): %.3f\n", m["haproxy+tls"] / m["haproxy"]
    }' "$work/handshakes.tsv"
}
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
  echo "## TLS"
  echo
  echo "relay+tls is \`qelhost relay ${relay_opts:+$relay_opts }--tls-cert CERT --tls-key KEY PORT 127.0.0.1 DERBY_PORT\`;"
  echo "haproxy+tls is \`bench/relay/haproxy-tls.cfg\`: haproxy.cfg with \`bind ... ssl crt PEM\` and \`ssl-min-ver TLSv1.2\`"
  echo "(TLS 1.2 and 1.3, as the relay takes), its threads, ciphers and key exchange groups its defaults."
  echo "Both have one certificate made for the run by \`openssl req -x509\`: $tls_kind, CN localhost."
  echo "Their clients are the same workload with \`;ssl=basic\` on the URL (encrypted, the certificate taken"
  echo "as it is). The system's OpenSSL configuration (\`/etc/ssl/openssl.cnf\`) applies to the relay, haproxy"
  echo "and tls_handshakes alike; the JVM has its own."
  if [ "$has_tls" = 1 ]; then
    jdbc_tls=$(grep -h -o -m1 -E "over TLSv1\.[23] \([A-Za-z0-9_-]+\)" "$work/relay-tls.log" 2>/dev/null)
    [ -n "$jdbc_tls" ] && echo "The relay logged its JDBC requesters' connections as \`$jdbc_tls\`."
  else
    echo
    echo "**This relay has no \`--tls-cert\`: relay+tls and its handshakes were left out.**"
  fi
  echo
  echo "### Statements over TLS, beside plaintext"
  echo
  echo "The medians of the tables above, the same runs; CPU is the gateway's, that of decrypting and"
  echo "encrypting both ways of every statement included."
  echo
  cat "$work/tls.md"
  echo
  echo "### New connections a second"
  echo
  echo "\`bench/relay/tls_handshakes.c\` (built as the forwarder is, with \`-lssl -lcrypto\`): 32 threads for $hs_seconds s,"
  echo "each in a loop of connect, a full TLS handshake (no session offered, none kept), an EXCSAT,"
  echo "its reply, close_notify and close; with \`--plain\` the same without TLS. The gateways are the"
  echo "relay and haproxy with the options of the paths above, started again in front of"
  echo "\`bench/relay/excsat_server.c\` (one thread, an EXCSATRD for each EXCSAT), so that no database"
  echo "takes part; they took turns over $hs_rounds rounds, each starting one further on, and the"
  echo "figures are the medians over the rounds. A connection's time runs from its socket to its"
  echo "close. Gateway CPU is its user and system time (/proc/PID/stat) over the run, over the"
  echo "connections; client CPU is tls_handshakes' own, which shares the machine's $(nproc) cores with"
  echo "the gateway measured: at these rates the client's half of each handshake is a large share of"
  echo "the machine, so the gateway's CPU a connection is the figure that compares the gateways."
  echo
  handshake_table
  echo
  if [ -n "$tls_reading" ]; then
    echo "$tls_reading"
    echo
  fi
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
  echo
  echo "The handshake runs, in the order they ran:"
  echo
  echo '```'
  column -t -s $'\t' "$work/handshakes.tsv" 2>/dev/null || cat "$work/handshakes.tsv"
  echo '```'
  [ -n "$scale_section" ] && printf '\n%s\n' "$scale_section"
} >"$out"
note "wrote $out"
