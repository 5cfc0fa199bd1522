#!/usr/bin/env bash
# Derby's own requester (ij, over its network client) through the sample
# host's relay to a Derby network server: a table written and read back
# across many query blocks, the output the same as straight to the
# server, then four requesters at once, and a ping through the relay whose
# reply the relay counts as one segment of the length ping decoded, and a
# statement whose request DSS continues past its first 32767 bytes.
#
#   derby_relay_test.sh QELHOST
#
# QEL_DERBY_WRAP, when set, is a command (split at blanks) that runs the
# sample host, a memory checker for example; it must end with status 0
# wherever the sample host does.
set -uo pipefail
. "$(dirname "$0")/derby_kit.sh"
[ $# -eq 1 ] || { echo "usage: derby_relay_test.sh QELHOST" >&2; exit 2; }
read -r -a QELHOST <<<"${QEL_DERBY_WRAP:-}"
QELHOST+=("$1")
ROWS=3000
PER_INSERT=100   # rows a statement: about 12 KiB of SQL text

kit_begin derby.relay
derby_start

HALF=16364       # half the literal of the longest statement

# long_values N: a statement of 2 N + 23 bytes.
long_values() {
  printf "values length('%s' || '%s');\n" "$(head -c "$1" /dev/zero | tr '\0' A)" \
    "$(head -c "$1" /dev/zero | tr '\0' B)"
}

# The script each requester runs after its connect line: a table of its
# own (each user has a schema of its own), written and read back.
body=$KIT_DIR/body.sql
{
  echo "create table t (id int primary key, name varchar(120), amount decimal(9,2));"
  pattern="abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
  pattern=$pattern$pattern
  for ((id = 1; id <= ROWS; id++)); do
    ((id % PER_INSERT == 1)) && printf 'insert into t values\n'
    off=$((id % 60))
    printf "(%d, 'row %06d %s', %d.%02d)" "$id" "$id" "${pattern:off:40}${pattern:60-off:50}" \
      $((id % 1000)) $((id % 100))
    if ((id % PER_INSERT == 0 || id == ROWS)); then printf ';\n'; else printf ',\n'; fi
  done
  # 32751 bytes of text, the longest statement whose request DSS (16 bytes
  # more) needs no continuation: a segment larger than the module's send
  # buffer, handed to it in pieces.
  long_values "$HALF"
  echo "select id, name, amount from t order by id;"
  echo "select count(*) as n, sum(amount) as total from t;"
  echo "disconnect;"
  echo "exit;"
} >"$body"
longest=$(awk 'BEGIN { RS = ";" } { if (length($0) > m) m = length($0) } END { print m }' "$body")
[ "$longest" -lt 32768 ] || fail "a statement of $longest bytes"
# Sum of id % 1000 + (id % 100) / 100 over all rows, in hundredths.
total=0
for ((id = 1; id <= ROWS; id++)); do total=$((total + (id % 1000) * 100 + id % 100)); done
total_text=$((total / 100)).$(printf '%02d' $((total % 100)))

# ij_script USER PORT [CREATE]: the body behind a connect line.
ij_script() {
  local f=$KIT_DIR/$1.sql
  echo "connect 'jdbc:derby://127.0.0.1:$2/relaydb;user=$1${3:+;create=true}';" >"$f"
  cat "$body" >>"$f"
  echo "$f"
}

# What must differ between two runs: the connect line (port and user).
normalised() {
  sed -E 's/^ij> connect .*$/ij> connect/' "$1"
}

# check_output USER: its run read everything back, without an error, and
# printed what the straight run printed.
check_output() {
  local out=$KIT_DIR/$1.out
  grep -q -E "^$ROWS rows selected" "$out" || fail "$1: no \"$ROWS rows selected\" in its output"
  grep -q -E "^$ROWS +\|$total_text *$" "$out" || fail "$1: no count and sum $ROWS, $total_text"
  grep -q -E "^$((2 * HALF)) *$" "$out" || fail "$1: no length $((2 * HALF)) of the longest statement"
  if grep -q -E "^(ERROR|WARNING)" "$out" || [ -s "$out.err" ]; then
    fail "$1: errors: $(grep -E -m3 '^(ERROR|WARNING)' "$out") $(head -c 400 "$out.err")"
  fi
  diff <(normalised "$KIT_DIR/u0.out") <(normalised "$out") >"$KIT_DIR/$1.diff" ||
    fail "$1: its output differs from the straight run's: $(head -c 600 "$KIT_DIR/$1.diff")"
}

start=$SECONDS
ij_run "$(ij_script u0 "$DERBY_PORT" create)" "$KIT_DIR/u0.out" || fail "ij straight to the server failed"
check_output u0
note "straight to the server: $(grep -E "rows selected" "$KIT_DIR/u0.out" | head -1), $(wc -c <"$KIT_DIR/u0.out") bytes of output in $((SECONDS - start)) s"

kit_background relay "${QELHOST[@]}" relay --workers 4 0 127.0.0.1 "$DERBY_PORT"
RELAY_PID=$KIT_PID
line=$(kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}4 workers in QSckAccpt on port [0-9]+," 30 "$RELAY_PID") ||
  fail "the relay did not start"
RELAY_PORT=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
note "$line"
conn_re=$CONN_RE

# A ping through the relay: one segment each way, the reply's as long as
# the EXCSATRD ping decoded.
timeout -k 5 60 "${QELHOST[@]}" ping 127.0.0.1 "$RELAY_PORT" >"$KIT_DIR/ping.txt" 2>&1 ||
  fail "ping through the relay: $(cat "$KIT_DIR/ping.txt")"
reply=$(sed -n -E 's/^ping: .* answered EXCSATRD \(([0-9]+) bytes\).*$/\1/p' "$KIT_DIR/ping.txt")
grep -q -F "  server class name: $DERBY_PRODUCT" "$KIT_DIR/ping.txt" ||
  fail "ping through the relay: not Derby's class name: $(cat "$KIT_DIR/ping.txt")"
kit_wait_count "$KIT_DIR/relay.log" "$conn_re" 1 30 || fail "the relay told nothing of the ping"
grep -q -E "${conn_re}requester to server 1 segments \(largest [0-9]+\), [0-9]+ bytes, 1 chains; server to requester 1 segments \(largest $reply\), $reply bytes, 1 chains; closed by the requester$" \
  "$KIT_DIR/relay.log" || fail "the relay's figures for the ping (a reply of $reply bytes): $(grep -E "$conn_re" "$KIT_DIR/relay.log")"

# One requester through the relay.
start=$SECONDS
ij_run "$(ij_script u5 "$RELAY_PORT")" "$KIT_DIR/u5.out" || fail "ij through the relay failed"
check_output u5
kit_wait_count "$KIT_DIR/relay.log" "$conn_re" 2 30 || fail "the relay told nothing of the requester"
one=$(grep -E "$conn_re" "$KIT_DIR/relay.log" | sed -n 2p)
note "through the relay in $((SECONDS - start)) s: $one"
# "...: requester to server S segments (largest L), B bytes, C chains;
# server to requester S segments (largest L), B bytes, C chains; closed ..."
flow='([0-9]+) segments \(largest ([0-9]+)\), ([0-9]+) bytes, ([0-9]+) chains'
read -r largest_out chains_out segs_in bytes_in chains_in < <(sed -n -E \
  "s/^.*: requester to server $flow; server to requester $flow; closed by the requester$/\2 \4 \5 \7 \8/p" <<<"$one")
[ -n "${chains_in:-}" ] || fail "the relay's figures for the requester: $one"
[ "$largest_out" -eq 32767 ] || fail "no request segment of 32767 bytes (the longest statement): $one"
# Every request chain had its reply chain, and the rows came in many.
[ "$chains_out" -eq "$chains_in" ] || fail "request and reply chains differ: $one"
((bytes_in > 300000 && chains_in >= 10 && segs_in > chains_in)) ||
  fail "too little relayed for $ROWS rows read back: $one"

# Four at once.
start=$SECONDS
pids=()
for u in u1 u2 u3 u4; do
  ij_start "$(ij_script $u "$RELAY_PORT")" "$KIT_DIR/$u.out"
  pids+=("$KIT_PID")
done
for i in 0 1 2 3; do kit_wait "${pids[$i]}" || fail "ij u$((i + 1)) through the relay failed"; done
for u in u1 u2 u3 u4; do check_output $u; done
kit_wait_count "$KIT_DIR/relay.log" "$conn_re" 6 30 || fail "the relay told of fewer than 6 connections"
note "four at once through the relay in $((SECONDS - start)) s"
grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -n 4 | sed "s/^/$KIT_NAME: /"

# A statement two bytes longer: its DSS continues past its first 32767
# bytes, and crosses the relay as one continued DSS of two pieces.
{
  echo "connect 'jdbc:derby://127.0.0.1:$RELAY_PORT/relaydb;user=u6';"
  long_values $((HALF + 2))
  echo "values 6 * 7;"
  echo "exit;"
} >"$KIT_DIR/u6.sql"
ij_run "$KIT_DIR/u6.sql" "$KIT_DIR/u6.out" || fail "ij with a continued DSS failed"
grep -q -E "^$((2 * HALF + 4)) *$" "$KIT_DIR/u6.out" && grep -q -E "^42 *$" "$KIT_DIR/u6.out" ||
  fail "u6: the continued statement's results: $(head -c 600 "$KIT_DIR/u6.out")"
kit_wait_count "$KIT_DIR/relay.log" "$conn_re" 7 30 || fail "the relay told nothing of u6"
grep -q -E "${conn_re}requester to server .*, 1 continued; server to requester .*; closed by the requester$" \
  "$KIT_DIR/relay.log" || fail "the relay's figures for a continued DSS: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -1)"
ij_run "$(ij_script u7 "$RELAY_PORT")" "$KIT_DIR/u7.out" || fail "ij after the continued DSS failed"
check_output u7
kit_wait_count "$KIT_DIR/relay.log" "$conn_re" 8 30 || fail "the relay told nothing of u7"

grep -q -E "^[^ ]+ error " "$KIT_DIR/relay.log" && fail "the relay reported failures"
[ "$(grep -c -E "${conn_re}.*; closed by the requester$" "$KIT_DIR/relay.log")" -eq 8 ] ||
  fail "not every connection was closed by its requester"

# The server ends while a requester is connected: the relay closes the
# requester's side too.
exec 3<>"/dev/tcp/127.0.0.1/$RELAY_PORT" || fail "no connection to the relay"
raw_excsat 3
head6=($(raw_read 3 6))
[ "${head6[2]:-}" = d0 ] || fail "no reply through the relay to a raw EXCSAT: ${head6[*]:-nothing}"
raw_read 3 $((16#${head6[0]}${head6[1]} - 6)) >/dev/null
derby_stop
kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the server$" 1 30 ||
  fail "the relay did not see the server close: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -1)"
start=$SECONDS
left=$(raw_read 3 1)
exec 3<&-
[ -z "$left" ] && ((SECONDS - start < 9)) || fail "the requester's side stayed open after the server closed"

# No server: each requester is refused in a DRDA reply (its driver shows
# the cause), the connect's failure is logged with the module's texts,
# and the workers go back to accepting.
for ((i = 1; i <= 6; i++)); do
  timeout -k 5 60 "${QELHOST[@]}" ping 127.0.0.1 "$RELAY_PORT" >"$KIT_DIR/ping-$i.txt" 2>&1 &&
    fail "ping through the relay to no server passed"
  grep -q -E "^qelhost: 127\.0\.0\.1 port $RELAY_PORT: the server answered CMDCHKRM, not EXCSATRD" "$KIT_DIR/ping-$i.txt" ||
    fail "ping through the relay to no server: $(cat "$KIT_DIR/ping-$i.txt")"
done
kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; no connection to the server$" 6 30 ||
  fail "the relay told of fewer than 6 connections without a server"
[ "$(grep -c -E "^[^ ]+ error [0-9A-F]{8}\.[0-9A-F]{4} relay: QSckCnnct to 127\.0\.0\.1 port $DERBY_PORT failed \(result -950\): \"Connection refused\.\" \"  Connect\"$" "$KIT_DIR/relay.log")" -eq 6 ] ||
  fail "the relay's texts for the refused connects: $(grep -A2 -E "^[^ ]+ error " "$KIT_DIR/relay.log" | head -6)"

kill -TERM "$RELAY_PID"
kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}stopped by signal 15 after 15 connections \(0 refused, 0 dropped by a time-out, 0 closed at the drain's end\); " 30 >/dev/null ||
  fail "the relay did not stop as asked"
rc=0
kit_wait "$RELAY_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "the relay ended with status $rc"
note "$(grep -E "${LOG_RE}stopped" "$KIT_DIR/relay.log")"
note "ok"
