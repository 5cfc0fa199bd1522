#!/usr/bin/env bash
# Nothing lost under faults: requesters write rows through the relay to two
# Derby network servers while the servers are killed and started again,
# the relay takes storms of SIGHUP, and raw requesters reset their
# connections inside a DSS or stall inside one (SoakClient.java).
#
#   derby_soak_test.sh QELHOST [SECONDS]     (SECONDS of faults: 40)
#
# At the end every insert a requester saw committed is on the server it
# went to, exactly once; none that failed before its commit is anywhere;
# one in flight at a fault (its commit cut off) is on its own server or
# nowhere; no row is on a server that no requester inserted; and every
# read back during the run held only the reader's own rows, with the
# nonce of its own query.  The relay's descriptors and threads come back
# to what they were before the first requester, and its resident memory
# to what it was after a warm-up, within SOAK_RSS_SLACK_KB (8192; "none"
# under the checkers, whose allocators keep freed memory: their leak check
# at the relay's exit, which must be status 0, stands in).  Every wait is
# bounded; nothing is timed.
#
# QEL_DERBY_WRAP and QEL_DERBY_HEAVY as in derby_gateway_test.sh; heavy 0
# runs 4 requesters in place of 8.
set -uo pipefail
. "$(dirname "$0")/derby_kit.sh"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: derby_soak_test.sh QELHOST [SECONDS]" >&2; exit 2; }
read -r -a QELHOST <<<"${QEL_DERBY_WRAP:-}"
QELHOST+=("$1")
SOAK_SECONDS=${2:-40}
[[ "$SOAK_SECONDS" =~ ^[0-9]+$ ]] && ((SOAK_SECONDS >= 5)) || { echo "SECONDS: a whole number, 5 or more" >&2; exit 2; }
DERBY_LIFE=$((SOAK_SECONDS + 600))
CLIENTS=8
[ "${QEL_DERBY_HEAVY:-1}" = 1 ] || CLIENTS=4
RSS_SLACK=${SOAK_RSS_SLACK_KB:-8192}

kit_begin derby.soak

# Committed rows must outlive a kill: the servers keep their default
# durability (the log synced at each commit).  A lock left by a requester
# whose connection was cut is waited for 10 s at most.
for s in A B; do
  mkdir -p "$KIT_DIR/derby$s"
  echo "derby.locks.waitTimeout=10" >"$KIT_DIR/derby$s/derby.properties"
done
declare -A PORT PID STARTS

# server_up NAME: the server NAME on its port (a free one the first
# time), with its own data folder; waits until it is ready.
server_up() {
  local s=$1 attempt port
  for ((attempt = 1; attempt <= 5; attempt++)); do
    port=${PORT[$s]:-}
    if [ -z "$port" ]; then
      port=$((20000 + RANDOM % 12000))
      (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    fi
    STARTS[$s]=$((${STARTS[$s]:-0} + 1))
    local log=derby$s.${STARTS[$s]}
    kit_background "$log" java -Dderby.system.home="$KIT_DIR/derby$s" \
      -jar "$DERBY_JARS/derbynet.jar" start -h 127.0.0.1 -p "$port" -noSecurityManager
    PID[$s]=$KIT_PID
    if kit_wait_line "$KIT_DIR/$log.log" "started and ready to accept connections" 120 "$KIT_PID" >/dev/null; then
      PORT[$s]=$port
      return 0
    fi
    kit_wait "$KIT_PID"
    # A taken port: the first start tries another, a restart the same again.
    grep -q -E "Address already in use|BindException" "$KIT_DIR/$log.log" ||
      fail "server $s did not start: $(tail -n 3 "$KIT_DIR/$log.log")"
    sleep 1
  done
  fail "server $s did not start in 5 attempts"
}

# server_kill NAME: the server killed outright, as a crash would.
server_kill() {
  kill -KILL -- "-${PID[$1]}" 2>/dev/null
  kit_wait "${PID[$1]}"
}

soak() {
  timeout -k 5 "$((SOAK_SECONDS + 300))" java -cp "$DERBY_JARS/derbyclient.jar:$KIT_DIR/classes" SoakClient "$@"
}

mkdir -p "$KIT_DIR/classes"
timeout -k 5 120 javac -d "$KIT_DIR/classes" "$(dirname "$0")/SoakClient.java" >"$KIT_DIR/javac.log" 2>&1 ||
  fail "javac could not build SoakClient.java: $(cat "$KIT_DIR/javac.log")"
for s in A B; do
  server_up "$s"
  soak init "jdbc:derby://127.0.0.1:${PORT[$s]}/soakdb;create=true" "$s" >"$KIT_DIR/init$s.out" 2>&1 ||
    fail "no database on server $s: $(cat "$KIT_DIR/init$s.out")"
done
note "server A on port ${PORT[A]}, server B on port ${PORT[B]}"

# The relay, to both with --balance least; its checks notice a kill within
# about a second, and a stall inside a DSS is dropped after 2 s.
kit_background relay "${QELHOST[@]}" relay --server "127.0.0.1:${PORT[B]}" --balance least \
  --check-interval 1 --fall 1 --rise 1 --stall-timeout 2 --log-file "$KIT_DIR/relay.file.log" \
  0 127.0.0.1 "${PORT[A]}"
relay_group=$KIT_PID
line=$(kit_wait_line "$KIT_DIR/relay.file.log" "${LOG_RE}[0-9]+ workers in QSckAccpt on port [0-9]+," 60 "$relay_group") ||
  fail "the relay did not start: $(tail -n 5 "$KIT_DIR/relay.log" "$KIT_DIR/relay.file.log" 2>/dev/null)"
RELAY_PORT=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
relay_pid=$(ps -o pid= --ppid "$relay_group" | head -1 | tr -d ' ')
[ -n "$relay_pid" ] || fail "no relay process under its time limit"
url="jdbc:derby://127.0.0.1:$RELAY_PORT/soakdb"

fds() { find "/proc/$relay_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$relay_pid/status"; }

# settled FDS THREADS: until the relay holds FDS descriptors and THREADS
# threads (30 s at most); 0 when it does.
settled() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(fds)" -eq "$1" ] && [ "$(status_kb Threads)" -eq "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# Before any requester, once the first checks of both servers are done.
sleep 2
# The least over a second: a check under way holds a socket of its own
# for a moment.
fds0=$(fds) threads0=$(status_kb Threads)
for ((i = 0; i < 10; i++)); do
  sleep 0.1
  f=$(fds) t=$(status_kb Threads)
  ((f < fds0)) && fds0=$f
  ((t < threads0)) && threads0=$t
done
rss0=$(status_kb VmRSS)
note "relay (pid $relay_pid) on port $RELAY_PORT before any requester: $fds0 descriptors, $threads0 threads, $rss0 kB resident"

# A warm-up with every kind of requester and no server fault: what the
# allocator keeps from it is the baseline of the memory.
soak run "$url" "$CLIENTS" 3 "$KIT_DIR/warm.ledger" 127.0.0.1 "$RELAY_PORT" 101 >"$KIT_DIR/warm.out" 2>&1 ||
  fail "the warm-up: $(head -20 "$KIT_DIR/warm.out")"
settled "$fds0" "$threads0" ||
  fail "after the warm-up the relay holds $(fds) descriptors and $(status_kb Threads) threads, not $fds0 and $threads0"
sleep 2
rss1=$(status_kb VmRSS)
note "warm-up: $(cat "$KIT_DIR/warm.out"); then $rss1 kB resident"

soak run "$url" "$CLIENTS" "$SOAK_SECONDS" "$KIT_DIR/soak.ledger" 127.0.0.1 "$RELAY_PORT" >"$KIT_DIR/run.out" 2>&1 &
run_pid=$!
KIT_GROUPS+=("$run_pid")

# The faults, until the requesters are done: one server killed, a storm
# of SIGHUP while it is away, the server started again, a pause; the
# other server next time.
kills=0 hups=0 victim=A
t_end=$((SECONDS + SOAK_SECONDS - 3))
sleep 3
while ((SECONDS < t_end)) && kill -0 "$run_pid" 2>/dev/null; do
  server_kill "$victim"
  kills=$((kills + 1))
  for ((i = 0; i < 20; i++)); do
    kill -HUP "$relay_pid" || fail "the relay is gone"
    hups=$((hups + 1))
    sleep 0.05
  done
  sleep 1
  server_up "$victim"
  [ "$victim" = A ] && victim=B || victim=A
  sleep 3
done
rc=0
kit_wait "$run_pid" || rc=$?
note "$(cat "$KIT_DIR/run.out" | head -1)"
[ "$rc" -eq 0 ] || fail "the run: $(head -20 "$KIT_DIR/run.out")"
kill -0 "$relay_pid" 2>/dev/null || fail "the relay ended during the run"
note "faults: $kills servers killed and started again, $hups SIGHUP"

soak verify "$KIT_DIR/warm.ledger" "$KIT_DIR/soak.ledger" "jdbc:derby://127.0.0.1:${PORT[A]}/soakdb" "jdbc:derby://127.0.0.1:${PORT[B]}/soakdb" \
  >"$KIT_DIR/verify.out" 2>&1 || fail "the servers' rows against the ledger: $(head -20 "$KIT_DIR/verify.out")"
note "$(cat "$KIT_DIR/verify.out")"

# The relay back to its start once the connections have ended.
settled "$fds0" "$threads0" ||
  fail "after the run the relay holds $(fds) descriptors and $(status_kb Threads) threads, not $fds0 and $threads0"
sleep 3
rss2=$(status_kb VmRSS)
note "after the run: $(fds) descriptors, $(status_kb Threads) threads, $rss2 kB resident (after the warm-up $rss1 kB, slack $RSS_SLACK kB)"
if [ "$RSS_SLACK" = none ]; then
  note "resident memory not bounded here: the checker's allocator keeps what is freed, and its leak check at the exit stands in"
else
  ((rss2 <= rss1 + RSS_SLACK)) || fail "the relay's resident memory grew from $rss1 kB to $rss2 kB over the run"
fi
# A connect to a server that was just killed is the one failure expected.
others=$(grep -E "^[^ ]+ error " "$KIT_DIR/relay.file.log" | grep -v -E "relay: QSckCnnct to 127\.0\.0\.1 port [0-9]+ failed ")
[ -z "$others" ] || fail "the relay reported failures: $(head -3 <<<"$others")"
note "relay log: $(grep -c -E "${LOG_RE}reloaded" "$KIT_DIR/relay.file.log") reloads, $(grep -c -E "$CONN_RE" "$KIT_DIR/relay.file.log") connections ended"
RELAY_PID=$relay_group
kill -TERM "$relay_pid"
kit_wait "$relay_group" || fail "the relay's exit status after SIGTERM is not 0"
note "ok"
