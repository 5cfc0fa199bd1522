#!/usr/bin/env bash
# The relay as a DRDA gateway, against a Derby network server with Derby's
# own requesters (its JDBC client in RelayClient.java, and ij): one case
# a run, each with a server and a relay of its own.
#
#   derby_gateway_test.sh QELHOST CASE
#
#   rows     rows through the relay equal to the direct run, 1 client and
#            50 at once (the 50 in the plain builds only)
#   crowd    100 silent and 100 half-DSS sockets open while a client is
#            served; none of them dropped meanwhile
#   large    continued DSSs both ways: a 40000-byte statement, a BLOB and
#            a CLOB written as parameters and read back, rows wider than a
#            query block, a reply DSS of 100 KB, query blocks of 1 MB
#            asked for; all equal to direct
#   limits   --max-connections, the handshake, stall and idle time-outs,
#            running out of descriptors, --allow
#   trace    one ij session traced: every DSS named, no form of its
#            password and none of its data in the trace
#   restart  the server killed mid-query and started again: the relay
#            stays up and serves the next requesters
#   drain    SIGTERM lets an open query finish, then the relay exits 0;
#            what is still open when --drain ends is closed
#   refusal  ij refused by the connection limit and with no server
#   failover two servers, the first killed and started again: the
#            requesters fail over and return, and the metrics show it
#   balance  two servers with --balance least: 20 requesters open at
#            once split 10 and 10
#
# QEL_DERBY_WRAP, when set, is a command (split at blanks) that runs the
# sample host (a memory checker); QEL_DERBY_HEAVY=0 keeps the heavy cases
# small (sanitizer and memory-checker builds); QEL_DERBY_SANITIZE names the
# sanitizer the sample host is built with ("address" or "thread").
set -uo pipefail
. "$(dirname "$0")/derby_kit.sh"
[ $# -eq 2 ] || { echo "usage: derby_gateway_test.sh QELHOST CASE" >&2; exit 2; }
read -r -a QELHOST <<<"${QEL_DERBY_WRAP:-}"
QELHOST+=("$1")
CASE=$2
HEAVY=${QEL_DERBY_HEAVY:-1}

kit_begin "derby.gateway.$CASE"
derby_start

direct_url="jdbc:derby://127.0.0.1:$DERBY_PORT/gwdb"
conn_re=$CONN_RE

# relay_url: the same database through the relay.
relay_url() {
  echo "jdbc:derby://127.0.0.1:$RELAY_PORT/gwdb"
}

# The database, made straight on the server.
java_client rows "$direct_url;create=true" init 1 1 >"$KIT_DIR/init.out" ||
  fail "no database: $(cat "$KIT_DIR/init.out")"

case_rows() {
  relay_start relay
  java_client rows "$direct_url" d 1 500 >"$KIT_DIR/d1.out" || fail "1 client direct: $(cat "$KIT_DIR/d1.out")"
  java_client rows "$(relay_url)" r 1 500 >"$KIT_DIR/r1.out" || fail "1 client through the relay: $(cat "$KIT_DIR/r1.out")"
  same "$KIT_DIR/d1.out" "$KIT_DIR/r1.out" "1 client"
  note "1 client: $(cat "$KIT_DIR/r1.out")"
  local n=50
  if [ "$HEAVY" != 1 ]; then
    n=4
    note "50 clients at once run in the plain builds only (a JVM client a thread, slow under the checkers); 4 here"
  fi
  java_client rows "$direct_url" d "$n" 200 >"$KIT_DIR/dn.out" || fail "$n clients direct: $(grep FAILED "$KIT_DIR/dn.out" | head -3)"
  local start=$SECONDS
  java_client rows "$(relay_url)" r "$n" 200 >"$KIT_DIR/rn.out" || fail "$n clients through the relay: $(grep FAILED "$KIT_DIR/rn.out" | head -3)"
  same "$KIT_DIR/dn.out" "$KIT_DIR/rn.out" "$n clients"
  [ "$(grep -c -E "^client [0-9]+: 200 rows, sha256 " "$KIT_DIR/rn.out")" -eq "$n" ] || fail "not $n clients with 200 rows"
  note "$n clients at once through the relay in $((SECONDS - start)) s, every digest as direct"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the requester$" $((n + 1)) 30 ||
    fail "the relay told of fewer than $((n + 1)) connections closed by their requesters"
  no_failures relay
  relay_stop relay
  note "$(grep -E "${LOG_RE}stopped" "$KIT_DIR/relay.log")"
}

case_crowd() {
  relay_start relay
  java_client crowd "$(relay_url)" 127.0.0.1 "$RELAY_PORT" 100 >"$KIT_DIR/crowd.out" ||
    fail "a client among 200 idle sockets: $(cat "$KIT_DIR/crowd.out")"
  # Served while the 200 were open; the bound is far below the 30 s
  # handshake time-out, which would otherwise free the relay.
  local ms
  ms=$(sed -n -E 's/^served [0-9]+ rows in ([0-9]+) ms; 200 of 200 sockets still open$/\1/p' "$KIT_DIR/crowd.out")
  [ -n "$ms" ] || fail "crowd: $(cat "$KIT_DIR/crowd.out")"
  ((ms < 10000)) || fail "the client took $ms ms among the 200 sockets"
  note "$(tr '\n' ';' <"$KIT_DIR/crowd.out")"
  grep -q -E "dropped" "$KIT_DIR/relay.log" && fail "the relay dropped a connection: $(grep -m3 dropped "$KIT_DIR/relay.log")"
  # Once the client closed them, every one of the 201 is told of.
  kit_wait_count "$KIT_DIR/relay.log" "$conn_re" 201 60 || fail "the relay told of fewer than 201 connections"
  [ "$(grep -c -E "${conn_re}.*; closed by the requester( inside a DSS)?$" "$KIT_DIR/relay.log")" -eq 201 ] ||
    fail "not all 201 closed by their requesters: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | grep -v -E "closed by the requester" | head -3)"
  no_failures relay
  relay_stop relay
}

# wide_select N: a select of N columns with long labels, whose SQLDARD
# reply is longer than 32767 bytes.
wide_select() {
  local i
  printf "select "
  for ((i = 1; i <= $1; i++)); do
    printf "%s%d as column_with_a_long_label_number_%04d_abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz" \
      "$([ "$i" -gt 1 ] && echo ,)" "$i" "$i"
  done
  echo " from sysibm.sysdummy1;"
}

case_large() {
  relay_start relay --trace "$KIT_DIR/trace.txt"
  local size=1048576
  if [ "$HEAVY" != 1 ]; then
    size=131072
    note "1 MB LOBs run in the plain builds only; 128 KB here (still continued DSSs)"
  fi
  java_client lobs "$direct_url" d "$size" >"$KIT_DIR/dl.out" || fail "LOBs direct: $(cat "$KIT_DIR/dl.out")"
  java_client lobs "$(relay_url)" r "$size" >"$KIT_DIR/rl.out" || fail "LOBs through the relay: $(cat "$KIT_DIR/rl.out")"
  same "$KIT_DIR/dl.out" "$KIT_DIR/rl.out" "LOBs"
  note "$(tr '\n' ';' <"$KIT_DIR/rl.out")"
  java_client wide "$direct_url" d >"$KIT_DIR/dw.out" || fail "wide rows direct: $(cat "$KIT_DIR/dw.out")"
  java_client wide "$(relay_url)" r >"$KIT_DIR/rw.out" || fail "wide rows through the relay: $(cat "$KIT_DIR/rw.out")"
  same "$KIT_DIR/dw.out" "$KIT_DIR/rw.out" "wide rows"
  for port in "$DERBY_PORT" "$RELAY_PORT"; do
    { echo "connect 'jdbc:derby://127.0.0.1:$port/gwdb;user=dard;password=pw';"; wide_select 400; echo "exit;"; } >"$KIT_DIR/dard$port.sql"
    ij_run "$KIT_DIR/dard$port.sql" "$KIT_DIR/dard$port.out" || fail "ij with the wide select failed"
    grep -q -E "^1 row selected" "$KIT_DIR/dard$port.out" || fail "the wide select: $(tail -c 400 "$KIT_DIR/dard$port.out")"
    sed -i -E 's/^ij> connect .*$/ij> connect/' "$KIT_DIR/dard$port.out"
  done
  same "$KIT_DIR/dard$DERBY_PORT.out" "$KIT_DIR/dard$RELAY_PORT.out" "the wide select"
  # A requester that asks for query blocks of 1 MB: the server's QRYDTA
  # DSSs continue past 32767 bytes.
  java_client blocks 127.0.0.1 "$DERBY_PORT" d 3000 >"$KIT_DIR/db.out" || fail "large query blocks direct: $(cat "$KIT_DIR/db.out")"
  java_client blocks 127.0.0.1 "$RELAY_PORT" r 3000 >"$KIT_DIR/rb.out" || fail "large query blocks through the relay: $(cat "$KIT_DIR/rb.out")"
  same <(head -n 1 "$KIT_DIR/db.out") <(head -n 1 "$KIT_DIR/rb.out") "large query blocks"
  note "$(tr '\n' ';' <"$KIT_DIR/rb.out")"
  no_failures relay
  relay_stop relay
  # Both ways carried continued DSSs, each on its own trace line.
  grep -q -E " r>s object corr=[0-9]+ chain=[01] samecorr=[01] len=32767 cont=yes total=[0-9]+ pieces=[0-9]+ SQLSTT\(0x2414\):4[0-9]{4}$" "$KIT_DIR/trace.txt" ||
    fail "no continued SQLSTT of the long statement in the trace"
  grep -q -E " r>s object .* cont=yes total=[0-9]+ pieces=[0-9]+ EXTDTA\(0x146C\)" "$KIT_DIR/trace.txt" ||
    fail "no continued EXTDTA (the LOBs) in the trace"
  grep -q -E " s>r object .* len=32767 cont=yes total=[0-9]+ pieces=[0-9]+ SQLDARD\(0x2411\):[0-9]+$" "$KIT_DIR/trace.txt" ||
    fail "no continued SQLDARD reply in the trace"
  grep -q -E " s>r object .* len=32767 cont=yes total=[0-9]{6,} pieces=[0-9]+ QRYDTA\(0x241B\):[0-9]{6,}$" "$KIT_DIR/trace.txt" ||
    fail "no continued QRYDTA reply (a query block over 32767 bytes) in the trace"
  note "$(grep -E -m1 " r>s .*cont=yes.* SQLSTT" "$KIT_DIR/trace.txt")"
  note "$(grep -E -m1 " r>s .*cont=yes.* EXTDTA" "$KIT_DIR/trace.txt")"
  note "$(grep -E -m1 " s>r .*cont=yes.* SQLDARD" "$KIT_DIR/trace.txt")"
  note "$(grep -E -m1 " s>r .*cont=yes.* QRYDTA" "$KIT_DIR/trace.txt")"
  note "$(grep -E "${conn_re}.*continued" "$KIT_DIR/relay.log" | tail -1)"
}

# server_conns: established TCP connections to the server's port.
server_conns() {
  local port
  port=$(printf ':%04X' "$DERBY_PORT")
  awk -v p="$port" '$3 ~ p"$" && $4 == "01"' /proc/net/tcp | wc -l
}

case_limits() {
  relay_start relay --max-connections 3 --handshake-timeout 2 --stall-timeout 2 --idle-timeout 3
  # Three requesters that stop inside their first DSS fill the relay.
  exec 4<>"/dev/tcp/127.0.0.1/$RELAY_PORT" 5<>"/dev/tcp/127.0.0.1/$RELAY_PORT" 6<>"/dev/tcp/127.0.0.1/$RELAY_PORT" ||
    fail "no connections to the relay"
  printf '\x00\x33\xd0' >&4
  printf '\x00\x33\xd0' >&5
  printf '\x00' >&6
  kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}admits" 10 >/dev/null
  sleep 0.3
  # None of them has a server connection: that waits for a first DSS.
  [ "$(server_conns)" -eq 0 ] || fail "$(server_conns) connections to the server for requesters without a DSS"
  # A fourth is refused at once, well before any time-out could free one:
  # its EXCSAT is answered with a DRDA refusal (CMDCHKRM, 1254).  It is
  # sent from here, not by a JVM, whose start on a busy machine can take
  # longer than the time-out.
  local start=$SECONDS left fourth
  exec 7<>"/dev/tcp/127.0.0.1/$RELAY_PORT" || fail "no fourth connection to the relay"
  raw_excsat 7
  fourth=($(raw_read 7 10))
  exec 7<&-
  [ "${fourth[8]:-}${fourth[9]:-}" != 1443 ] || fail "a fourth requester was served"
  [ "${fourth[2]:-}" = d0 ] && [ "${fourth[8]:-}${fourth[9]:-}" = 1254 ] && ((SECONDS - start < 2)) ||
    fail "the fourth connection was not refused at once: ${fourth[*]:-nothing}"
  kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}refusal told to the requester in a DRDA reply$" 10 >/dev/null ||
    fail "no line for the refusal"
  kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}refused 127\.0\.0\.1 port [0-9]+: 3 connections are open, the most --max-connections allows$" 10 >/dev/null ||
    fail "no line for the refused fourth: $(tail -n 3 "$KIT_DIR/relay.log")"
  # The three are dropped by the handshake time-out.
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; dropped: no complete DSS within the 2 s handshake time-out$" 3 20 ||
    fail "the three were not dropped: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -3)"
  for fd in 4 5 6; do
    [ -z "$(raw_read $fd 1)" ] || fail "descriptor $fd still open after the handshake time-out"
  done
  exec 4<&- 5<&- 6<&-
  # A requester that stops inside a later DSS, and one that says nothing
  # after its first exchange.
  exec 4<>"/dev/tcp/127.0.0.1/$RELAY_PORT" 5<>"/dev/tcp/127.0.0.1/$RELAY_PORT" || fail "no connections"
  for fd in 4 5; do
    raw_excsat $fd
    local head6
    head6=($(raw_read $fd 6))
    [ "${head6[2]:-}" = d0 ] || fail "no reply through the relay: ${head6[*]:-nothing}"
    raw_read $fd $((16#${head6[0]}${head6[1]} - 6)) >/dev/null
  done
  printf '\x00\x33\xd0' >&4
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; dropped: the requester stalled inside a DSS for 2 s$" 1 20 ||
    fail "the stall was not dropped: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -2)"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}requester to server 1 segments .*; dropped: idle between chains for 3 s \(the idle time-out\)$" 1 20 ||
    fail "the idle one was not dropped: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -2)"
  exec 4<&- 5<&-
  no_failures relay
  relay_stop relay
  note "$(grep -E "${LOG_RE}(refused|stopped)|dropped" "$KIT_DIR/relay.log" | sed -E 's/^([^ ]+ [a-z]+ [^ ]+) relay: conn ended (.*): .*; (dropped.*)$/\1 relay: conn ended \2: ... \3/' | tr '\n' '|')"

  # Out of descriptors: accepts fail, the relay says so and goes on, and
  # serves again once connections have gone.
  # Under UBSan the check of an object's dynamic type opens a pipe to
  # learn whether its vtable can be read; at the descriptor limit that
  # fails, and a sound object is reported as having an invalid vptr.
  if [ -n "${QEL_DERBY_WRAP:-}" ]; then
    note "the descriptor limit is not tried under a memory checker, which needs descriptors of its own"
  elif [ "${QEL_DERBY_SANITIZE:-}" = address ]; then
    note "the descriptor limit is not tried under ASan and UBSan, whose type check needs descriptors of its own"
  else
    kit_background lowfd bash -c 'ulimit -n 40 && exec "$@"' relay "${QELHOST[@]}" relay --handshake-timeout 2 0 127.0.0.1 "$DERBY_PORT"
    RELAY_PID=$KIT_PID
    line=$(kit_wait_line "$KIT_DIR/lowfd.log" "${LOG_RE}[0-9]+ workers in QSckAccpt on port [0-9]+," 60 "$RELAY_PID") ||
      fail "the relay with 40 descriptors did not start: $(tail -n 5 "$KIT_DIR/lowfd.log")"
    RELAY_PORT=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
    grep -q -E "${LOG_RE}40 descriptors \(ulimit -n\) hold fewer than the 1000 connections --max-connections allows; " "$KIT_DIR/lowfd.log" ||
      fail "no line for the low descriptor limit"
    local fds=() fd i
    for ((i = 0; i < 45; i++)); do
      exec {fd}<>"/dev/tcp/127.0.0.1/$RELAY_PORT" || fail "connection $i to the relay"
      printf '\x00\x33\xd0' >&$fd
      fds+=("$fd")
    done
    kit_wait_line "$KIT_DIR/lowfd.log" "${LOG_RE}QSckAccpt failed \(Accept Returned 24\. /   Accept\), [0-9]+ times since the last such line; accepting again$" 20 >/dev/null ||
      fail "no line for the failed accepts: $(tail -n 3 "$KIT_DIR/lowfd.log")"
    # Every one of the 45 is taken in as descriptors come free, and dropped.
    kit_wait_count "$KIT_DIR/lowfd.log" "${conn_re}.*; dropped: no complete DSS within the 2 s handshake time-out$" 45 60 ||
      fail "not all 45 were dropped: $(grep -c -E "$conn_re" "$KIT_DIR/lowfd.log") told"
    for fd in "${fds[@]}"; do exec {fd}<&-; done
    java_client raw 127.0.0.1 "$RELAY_PORT" >"$KIT_DIR/raw3.out" || fail "no reply after the descriptors ran out: $(cat "$KIT_DIR/raw3.out")"
    no_failures lowfd
    relay_stop lowfd
    note "$(grep -E -m1 "${LOG_RE}QSckAccpt failed" "$KIT_DIR/lowfd.log")"
  fi

  # Only the ranges asked for: 127.0.0.1 is refused with its address, a
  # requester from 127.0.0.2 is relayed.
  relay_start allow --allow 127.0.0.2/32
  java_client raw 127.0.0.1 "$RELAY_PORT" 127.0.0.1 >"$KIT_DIR/raw1.out" && fail "a requester from 127.0.0.1 was relayed"
  grep -q -x "closed from 127.0.0.1" "$KIT_DIR/raw1.out" || fail "127.0.0.1: $(cat "$KIT_DIR/raw1.out")"
  java_client raw 127.0.0.1 "$RELAY_PORT" 127.0.0.2 >"$KIT_DIR/raw2.out" || fail "127.0.0.2: $(cat "$KIT_DIR/raw2.out")"
  grep -q -E "^reply [0-9a-f]{4}d0[0-9a-f]{6} 1443 from 127\.0\.0\.2$" "$KIT_DIR/raw2.out" || fail "127.0.0.2: $(cat "$KIT_DIR/raw2.out")"
  kit_wait_line "$KIT_DIR/allow.log" "${LOG_RE}refused 127\.0\.0\.1 port [0-9]+: not in the admitted ranges \(127\.0\.0\.2/32\)$" 10 >/dev/null ||
    fail "no line for the refused peer: $(tail -n 3 "$KIT_DIR/allow.log")"
  kit_wait_count "$KIT_DIR/allow.log" "^[^ ]+ info 7F000002\.[0-9A-F]{4} relay: conn ended .*; closed by the requester$" 1 20 ||
    fail "the relay told nothing of 127.0.0.2"
  no_failures allow
  relay_stop allow INT
  note "$(grep -E "${LOG_RE}(refused|conn|stopped)" "$KIT_DIR/allow.log" | cut -c1-160 | tr '\n' '|')"
}

# hex TEXT: the bytes of TEXT as lower-case hex, one string.
hex() {
  od -An -v -tx1 | tr -d ' \n'
}

# secret_in FILE SECRET: the first form of SECRET found in FILE (as it is,
# in EBCDIC of CCSID 500 or 37, in UTF-16, or any of those as hex text),
# or nothing.
secret_in() {
  local file=$1 secret=$2 form bytes filehex
  filehex=$(hex <"$file")
  for form in ASCII IBM500 IBM037 UTF-16BE UTF-16LE; do
    bytes=$(printf '%s' "$secret" | iconv -f ASCII -t "$form" | hex)
    [ -n "$bytes" ] || fail "iconv cannot make $form"
    [[ $filehex == *"$bytes"* ]] && { echo "$form"; return; }
    grep -q -i -F -- "$bytes" "$file" && { echo "$form as hex text"; return; }
  done
}

case_trace() {
  local secret="Tr4ce-Pass.word" literal="PrivateValue-8812"
  relay_start relay --trace "$KIT_DIR/trace.txt"
  {
    echo "connect 'jdbc:derby://127.0.0.1:$RELAY_PORT/gwdb;user=tracer;password=$secret';"
    echo "create table secrets (id int, v varchar(40));"
    echo "insert into secrets values (1, '$literal');"
    echo "select v from secrets;"
    echo "disconnect;"
    echo "exit;"
  } >"$KIT_DIR/t.sql"
  ij_run "$KIT_DIR/t.sql" "$KIT_DIR/t.out" || fail "ij through the relay failed"
  grep -q -F "$literal" "$KIT_DIR/t.out" || fail "ij did not read the row back: $(cat "$KIT_DIR/t.out")"
  relay_stop relay
  local trace=$KIT_DIR/trace.txt
  local re="^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z 7F000001\.[0-9A-F]{4} (r>s|s>r) (request|reply|object|communications) corr=[0-9]+ chain=[01] samecorr=[01] len=[0-9]+ cont=(no|yes total=[0-9]+ pieces=[0-9]+) [A-Z?]"
  [ "$(grep -c -v -E "$re" "$trace")" -eq 0 ] || fail "trace lines of another form: $(grep -v -E "$re" "$trace" | head -3)"
  # As many lines as the relay moved DSSs.
  local moved
  moved=$(sed -n -E "s/^${conn_re#^}requester to server ([0-9]+) segments.*server to requester ([0-9]+) segments.*$/\1 \2/p" "$KIT_DIR/relay.log")
  read -r up down <<<"$moved"
  [ "$(grep -c " r>s " "$trace")" -eq "$up" ] && [ "$(grep -c " s>r " "$trace")" -eq "$down" ] ||
    fail "trace lines $(grep -c " r>s " "$trace")/$(grep -c " s>r " "$trace") for $up/$down DSSs"
  for cmd in "r>s request .* EXCSAT\(0x1041\)" "r>s request .* ACCSEC\(0x106D\)" \
    "r>s request .* SECCHK\(0x106E\):[0-9]+ \[.*PASSWORD\(0x11A1\):${#secret}[] ]" "r>s request .* ACCRDB\(0x2001\)" \
    "s>r reply .* EXCSATRD\(0x1443\)" "s>r reply .* SECCHKRM\(0x1219\)" "s>r reply .* ACCRDBRM\(0x2201\)" \
    "r>s request .* EXCSQLIMM\(0x200A\)" "r>s object .* SQLSTT\(0x2414\):[0-9]+$" "s>r object .* SQLCARD\(0x2408\)" \
    "r>s request .* PRPSQLSTT\(0x200D\)" "r>s request .* OPNQRY\(0x200C\)" "s>r reply .* OPNQRYRM\(0x2205\)" \
    "s>r object .* QRYDTA\(0x241B\):[0-9]+$" "r>s request .* RDBCMM\(0x200E\)"; do
    grep -q -E " $cmd" "$trace" || fail "no trace line matching \"$cmd\""
  done
  local found
  found=$(secret_in "$trace" "$secret")
  [ -z "$found" ] || fail "the password is in the trace ($found)"
  found=$(secret_in "$trace" "$literal")
  [ -z "$found" ] || fail "the row's value is in the trace ($found)"
  found=$(secret_in "$trace" "tracer")
  [ -z "$found" ] || fail "the user name is in the trace ($found)"
  # The check itself finds each form.
  for form in IBM500 UTF-16LE; do
    { cat "$trace"; printf '%s' "$secret" | iconv -f ASCII -t "$form"; } >"$KIT_DIR/planted"
    [ "$(secret_in "$KIT_DIR/planted" "$secret")" = "$form" ] || fail "the check misses a password in $form"
    { cat "$trace"; printf '%s' "$secret" | iconv -f ASCII -t "$form" | hex; echo; } >"$KIT_DIR/planted"
    [ "$(secret_in "$KIT_DIR/planted" "$secret")" = "$form as hex text" ] || fail "the check misses a password in $form as hex"
  done
  note "the trace of the session, $(wc -l <"$trace") lines:"
  sed "s/^/  /" "$trace"
}

case_restart() {
  relay_start relay
  java_client slow "$(relay_url)" s 3000 20 >"$KIT_DIR/slow.out" 2>&1 &
  local slow=$!
  KIT_GROUPS+=("$slow")
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q -x fetching "$KIT_DIR/slow.out" && break
    sleep 0.1
  done
  grep -q -x fetching "$KIT_DIR/slow.out" || fail "the slow query did not start: $(cat "$KIT_DIR/slow.out")"
  kill -KILL -- "-$DERBY_PID"
  kit_wait "$DERBY_PID"
  kit_wait "$slow" && fail "the query went on with the server killed"
  grep -q -E "^error after [0-9]+ rows: 08" "$KIT_DIR/slow.out" || fail "the requester's error: $(cat "$KIT_DIR/slow.out")"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the server$" 1 30 ||
    fail "the relay did not see the server go: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -1)"
  kill -0 "$RELAY_PID" || fail "the relay ended with the server"
  # With no server each requester is refused, in a DRDA reply (CMDCHKRM,
  # 1254): the relay goes on.
  java_client raw 127.0.0.1 "$RELAY_PORT" >"$KIT_DIR/raw.out" && fail "a requester was served without a server"
  grep -q -E "^reply [0-9a-f]{4}d0[0-9a-f]{6} 1254 from " "$KIT_DIR/raw.out" || fail "no refusal without a server: $(cat "$KIT_DIR/raw.out")"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; no connection to the server$" 1 30 || fail "no line for the requester without a server"
  derby_restart
  java_client rows "$(relay_url)" again 2 300 >"$KIT_DIR/again.out" || fail "after the restart: $(cat "$KIT_DIR/again.out")"
  [ "$(grep -c -E "^client [01]: 300 rows, sha256 " "$KIT_DIR/again.out")" -eq 2 ] || fail "after the restart: $(cat "$KIT_DIR/again.out")"
  relay_stop relay
  note "$(cat "$KIT_DIR/slow.out"); after the restart: $(tr '\n' ';' <"$KIT_DIR/again.out")"
  note "$(grep -E "${LOG_RE}stopped" "$KIT_DIR/relay.log")"
}

case_drain() {
  relay_start relay --drain 60
  java_client slow "$(relay_url)" s 150 20 >"$KIT_DIR/slow.out" 2>&1 &
  local slow=$! i
  KIT_GROUPS+=("$slow")
  for ((i = 0; i < 600; i++)); do
    grep -q -x fetching "$KIT_DIR/slow.out" && break
    sleep 0.1
  done
  grep -q -x fetching "$KIT_DIR/slow.out" || fail "the slow query did not start: $(cat "$KIT_DIR/slow.out")"
  kill -TERM "$RELAY_PID"
  kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}signal 15: no longer accepting; 1 connections open, waiting up to 60 s for them to end$" 20 >/dev/null ||
    fail "no drain line: $(tail -n 3 "$KIT_DIR/relay.log")"
  # No one new is taken in while it drains.
  java_client raw 127.0.0.1 "$RELAY_PORT" >"$KIT_DIR/raw.out" 2>&1 && fail "a new requester was served while draining"
  kit_wait "$slow" || fail "the open query did not finish: $(cat "$KIT_DIR/slow.out")"
  grep -q -x "done: 150 rows" "$KIT_DIR/slow.out" || fail "the open query: $(cat "$KIT_DIR/slow.out")"
  local rc=0
  kit_wait "$RELAY_PID" || rc=$?
  [ "$rc" -eq 0 ] || fail "the relay ended with $rc"
  grep -q -E "${LOG_RE}stopped by signal 15 after 1 connections \(0 refused, 0 dropped by a time-out, 0 closed at the drain's end\); " "$KIT_DIR/relay.log" ||
    fail "the totals: $(tail -n 2 "$KIT_DIR/relay.log")"
  note "$(grep -E "${LOG_RE}(signal|stopped)" "$KIT_DIR/relay.log" | tr '\n' '|')"

  # What is still open when the drain time is over is closed.
  relay_start idle --drain 1
  exec 4<>"/dev/tcp/127.0.0.1/$RELAY_PORT" || fail "no connection to the relay"
  raw_excsat 4
  local head6
  head6=($(raw_read 4 6))
  [ "${head6[2]:-}" = d0 ] || fail "no reply through the relay: ${head6[*]:-nothing}"
  raw_read 4 $((16#${head6[0]}${head6[1]} - 6)) >/dev/null
  relay_stop idle INT
  [ -z "$(raw_read 4 1)" ] || fail "the idle connection is still open"
  exec 4<&-
  grep -q -E "${LOG_RE}closed 1 connections still open after 1 s$" "$KIT_DIR/idle.log" || fail "no line for the closed connection"
  grep -q -E "${conn_re}.*; stopped by the relay$" "$KIT_DIR/idle.log" || fail "the connection's end: $(grep -E "$conn_re" "$KIT_DIR/idle.log")"
  grep -q -E "${LOG_RE}stopped by signal 2 after 1 connections \(0 refused, 0 dropped by a time-out, 1 closed at the drain's end\); " "$KIT_DIR/idle.log" ||
    fail "the totals: $(tail -n 1 "$KIT_DIR/idle.log")"
  note "$(grep -E "${LOG_RE}(signal|closed|stopped)" "$KIT_DIR/idle.log" | tr '\n' '|')"
}

# ij refused, as its user sees it: by the connection limit, with its one
# server not answering, and with every server marked down; each time the
# relay's text is the first error ij prints.
case_refusal() {
  relay_start relay --max-connections 1
  exec 4<>"/dev/tcp/127.0.0.1/$RELAY_PORT" || fail "no connection to the relay"
  raw_excsat 4
  local head6
  head6=($(raw_read 4 6))
  [ "${head6[2]:-}" = d0 ] || fail "no reply through the relay: ${head6[*]:-nothing}"
  bash "$(dirname "$0")/refusal_ij.sh" "$RELAY_PORT" "relay: 1 connections are open, the most it allows" 08004 \
    >"$KIT_DIR/limit.out" 2>&1 || fail "ij at the limit: $(cat "$KIT_DIR/limit.out")"
  note "limit: $(grep -E "ERROR" "$KIT_DIR/limit.out" | tr '\n' '|')"
  exec 4<&-
  kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}refusal told to the requester in a DRDA reply$" 10 >/dev/null ||
    fail "no line for the refusal"
  relay_stop relay
  local closed
  # A loopback port where nothing listens: a connect to it is refused.
  for ((;;)); do
    closed=$((20000 + RANDOM % 12000))
    (exec 9<>"/dev/tcp/127.0.0.1/$closed") 2>/dev/null || break
  done
  kit_background nosrv "${QELHOST[@]}" relay 0 127.0.0.1 "$closed"
  RELAY_PID=$KIT_PID
  local line
  line=$(kit_wait_line "$KIT_DIR/nosrv.log" "${LOG_RE}[0-9]+ workers in QSckAccpt on port [0-9]+," 60 "$RELAY_PID") ||
    fail "the relay did not start: $(tail -n 5 "$KIT_DIR/nosrv.log")"
  RELAY_PORT=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
  bash "$(dirname "$0")/refusal_ij.sh" "$RELAY_PORT" "relay: the server 127.0.0.1 port $closed cannot be reached" 08001 \
    >"$KIT_DIR/nosrv.out" 2>&1 || fail "ij with no server: $(cat "$KIT_DIR/nosrv.out")"
  note "no server: $(grep -E "ERROR" "$KIT_DIR/nosrv.out" | tr '\n' '|')"
  relay_stop nosrv
  # Two servers, both marked down by their checks: no server is tried.
  local other
  for ((;;)); do
    other=$((20000 + RANDOM % 12000))
    [ "$other" -ne "$closed" ] && ! (exec 9<>"/dev/tcp/127.0.0.1/$other") 2>/dev/null && break
  done
  kit_background down "${QELHOST[@]}" relay --server "127.0.0.1:$other" --check-interval 1 --fall 1 \
    0 127.0.0.1 "$closed"
  RELAY_PID=$KIT_PID
  line=$(kit_wait_line "$KIT_DIR/down.log" "${LOG_RE}[0-9]+ workers in QSckAccpt on port [0-9]+," 60 "$RELAY_PID") ||
    fail "the relay did not start: $(tail -n 5 "$KIT_DIR/down.log")"
  RELAY_PORT=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
  kit_wait_count "$KIT_DIR/down.log" "${LOG_RE}server 127\.0\.0\.1:[0-9]+ is down" 2 20 ||
    fail "the servers were not marked down: $(grep -E 'server' "$KIT_DIR/down.log" | tail -3)"
  bash "$(dirname "$0")/refusal_ij.sh" "$RELAY_PORT" "relay: no database server is up" 08001 \
    >"$KIT_DIR/down.out" 2>&1 || fail "ij with no server up: $(cat "$KIT_DIR/down.out")"
  note "none up: $(grep -E "ERROR" "$KIT_DIR/down.out" | tr '\n' '|')"
  relay_stop down
}

# second_server: a second Derby network server, a data folder and a port
# of its own, with the database on it; sets SECOND_PORT.
second_server() {
  local port
  mkdir -p "$KIT_DIR/derbyB"
  for ((;;)); do
    port=$((20000 + RANDOM % 12000))
    [ "$port" -ne "$DERBY_PORT" ] && ! (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  done
  kit_background derbyB java -Dderby.system.home="$KIT_DIR/derbyB" \
    -jar "$DERBY_JARS/derbynet.jar" start -h 127.0.0.1 -p "$port" -noSecurityManager
  kit_wait_line "$KIT_DIR/derbyB.log" "started and ready to accept connections" 120 "$KIT_PID" >/dev/null ||
    fail "the second Derby network server did not start on port $port"
  java_client rows "jdbc:derby://127.0.0.1:$port/gwdb;create=true" init 1 1 >"$KIT_DIR/initB.out" ||
    fail "no database on the second server: $(cat "$KIT_DIR/initB.out")"
  SECOND_PORT=$port
}

# healthz: the status code of the relay's /healthz.
healthz() {
  curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$METRICS_PORT/healthz"
}

# line_time FILE REGEX [N]: the time of the Nth line of the relay's log
# FILE that matches REGEX (the first by default), in seconds since the
# epoch.
line_time() {
  local line
  line=$(grep -E -- "$2" "$1" | sed -n "${3:-1}p")
  [ -n "$line" ] || fail "no line $2 in $(basename "$1")"
  date -u -d "${line%% *}" +%s.%N
}

# since T0 T: T - T0, in seconds with two decimals.
since() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'
}

# Two servers with --balance first: the requesters go to the first; it is
# killed, and the requesters meanwhile are served by the second through
# the retry; it is marked down within check-interval x fall; started again,
# it is marked up, and new requesters return to it.  Each change shows in
# the metrics, and /healthz, sampled throughout, stays 200 (the second is
# up all along).
case_failover() {
  command -v curl >/dev/null || fail "no curl (apt-get install curl)"
  local first=$DERBY_PORT second
  second_server
  second=$SECOND_PORT
  relay_start relay --server "127.0.0.1:$second" --check-interval 1 --fall 2 --rise 1 --metrics 127.0.0.1:0
  metrics_port relay
  local up1="qelhost_relay_server_up{server=\"127.0.0.1:$first\"}" up2="qelhost_relay_server_up{server=\"127.0.0.1:$second\"}"
  local open1="qelhost_relay_server_connections_open{server=\"127.0.0.1:$first\"}"
  local open2="qelhost_relay_server_connections_open{server=\"127.0.0.1:$second\"}"
  local failed1="qelhost_relay_server_checks_failed_total{server=\"127.0.0.1:$first\"}"
  local ended='qelhost_relay_connections_ended_total{end="requester"}'
  local to_first="${conn_re%: } to 127\.0\.0\.1 port $first: .*; closed by the requester$"
  local to_second="${conn_re%: } to 127\.0\.0\.1 port $second: .*; closed by the requester$"
  local down_re="${LOG_RE}server 127\.0\.0\.1:$first is down after 2 failed (checks|connects of requesters): "
  local up_re="${LOG_RE}server 127\.0\.0\.1:$first is up again after 1 good checks$"
  # /healthz every 0.2 s from here to the end, one status code a line.
  kit_background healthz bash -c 'while :; do curl -s -m 2 -o /dev/null -w "%{http_code}\n" "$1"; sleep 0.2; done' \
    healthz "http://127.0.0.1:$METRICS_PORT/healthz"
  local poller=$KIT_PID
  java_client rows "$(relay_url)" a 1 20 >"$KIT_DIR/a.out" || fail "before: $(cat "$KIT_DIR/a.out")"
  kit_wait_count "$KIT_DIR/relay.log" "$to_first" 1 20 || fail "the first requester did not go to the first server"
  scrape
  expect_metric "$up1" 1 "before the kill"
  expect_metric "$up2" 1 "before the kill"
  expect_metric "$ended" 1 "before the kill"
  local failed_before
  failed_before=$(metric "$failed1")
  [ "$failed_before" = 0 ] || fail "$failed_before failed checks of the first server before the kill"

  local killed
  killed=$(date -u +%s.%N)
  kill -KILL -- "-$DERBY_PID"
  kit_wait "$DERBY_PID"
  # Two requesters held open meanwhile: both on the second, through the retry.
  rm -f "$KIT_DIR/release"
  java_client hold "$(relay_url)" b 2 "$KIT_DIR/release" >"$KIT_DIR/b.out" 2>&1 &
  local held=$!
  KIT_GROUPS+=("$held")
  kit_wait_line "$KIT_DIR/b.out" "^all 2 open$" 60 "$held" >/dev/null || fail "while the first server was away: $(cat "$KIT_DIR/b.out")"
  scrape
  expect_metric "$open2" 2 "two requesters held while the first server is away"
  expect_metric "$open1" 0 "two requesters held while the first server is away"
  touch "$KIT_DIR/release"
  kit_wait "$held" || fail "the requesters held on the second server: $(cat "$KIT_DIR/b.out")"
  kit_wait_count "$KIT_DIR/relay.log" "$to_second" 2 20 || fail "the requesters were not served by the second server"
  scrape
  expect_metric "$open2" 0 "the held requesters gone"
  expect_metric "$ended" 3 "the held requesters gone"
  kit_wait_line "$KIT_DIR/relay.log" "$down_re" 20 >/dev/null || fail "the first server was not marked down"
  # The state changes before its line is written.
  scrape
  expect_metric "$up1" 0 "marked down"
  expect_metric "$up2" 1 "marked down"
  # Marked down by its failed checks, or by the requesters' failed
  # connects (the passive checks), whichever came to 2 first.
  local failed_down connects_down
  failed_down=$(metric "$failed1")
  connects_down=$(metric "qelhost_relay_server_connect_failures_total{server=\"127.0.0.1:$first\"}")
  ((failed_down >= 2 || connects_down >= 2)) ||
    fail "$failed_down failed checks and $connects_down failed connects of the first server when it is marked down"
  local served_at down_at
  served_at=$(line_time "$KIT_DIR/relay.log" "$to_second")
  down_at=$(line_time "$KIT_DIR/relay.log" "$down_re")
  awk -v d="$(since "$killed" "$down_at")" 'BEGIN { exit !(d <= 1 * 2 + 1 + 5) }' ||
    fail "marked down $(since "$killed" "$down_at") s after the kill"

  derby_restart
  local restarted
  restarted=$(date -u +%s.%N)
  kit_wait_line "$KIT_DIR/relay.log" "$up_re" 60 >/dev/null || fail "the first server was not marked up again"
  scrape
  expect_metric "$up1" 1 "marked up again"
  local failed_up
  failed_up=$(metric "$failed1")
  ((failed_up >= failed_down)) || fail "failed checks went back from $failed_down to $failed_up"
  java_client rows "$(relay_url)" c 1 20 >"$KIT_DIR/c.out" || fail "after: $(cat "$KIT_DIR/c.out")"
  kit_wait_count "$KIT_DIR/relay.log" "$to_first" 2 20 || fail "the requesters did not return to the first server"
  scrape
  expect_metric "$ended" 4 "after the return"
  expect_metric "$open1" 0 "after the return"
  local up_at back_at
  up_at=$(line_time "$KIT_DIR/relay.log" "$up_re")
  back_at=$(line_time "$KIT_DIR/relay.log" "$to_first" 2)

  kill -TERM -- "-$poller"
  kit_wait "$poller"
  local samples
  samples=$(grep -c -x -E "[0-9]{3}" "$KIT_DIR/healthz.log")
  ((samples >= 5)) || fail "only $samples samples of /healthz: $(head -3 "$KIT_DIR/healthz.log")"
  [ "$(grep -c -v -x 200 "$KIT_DIR/healthz.log")" -eq 0 ] ||
    fail "/healthz was not 200 throughout: $(sort "$KIT_DIR/healthz.log" | uniq -c | tr '\n' ' ')"
  note "failover timeline, seconds since the first server was killed:"
  note "  $(since "$killed" "$served_at")  the first requester meanwhile served by the second through the retry"
  note "  $(since "$killed" "$down_at")  the first marked down (server_up 1 -> 0, checks_failed_total 0 -> $failed_down)"
  note "  $(since "$killed" "$restarted")  the first started again (ready)"
  note "  $(since "$killed" "$up_at")  the first marked up (server_up 0 -> 1, checks_failed_total $failed_up)"
  note "  $(since "$killed" "$back_at")  a requester back on the first"
  note "/healthz 200 in all $samples samples; second server's connections_open 0 -> 2 -> 0 with two held requesters; ended{requester} 1 -> 3 -> 4"
  note "$(grep -E "${LOG_RE}server " "$KIT_DIR/relay.log" | tr '\n' '|')"
  relay_stop relay
}

# Two servers with --balance least: twenty requesters at once, each held
# open until all are, split 10 and 10, as the relay's ended
# lines tell and as its metrics showed while all were open.
case_balance() {
  command -v curl >/dev/null || fail "no curl (apt-get install curl)"
  local first=$DERBY_PORT second n=20
  second_server
  second=$SECOND_PORT
  relay_start relay --server "127.0.0.1:$second" --balance least --metrics 127.0.0.1:0
  metrics_port relay
  rm -f "$KIT_DIR/release"
  java_client hold "$(relay_url)" bal "$n" "$KIT_DIR/release" >"$KIT_DIR/hold.out" 2>&1 &
  local held=$!
  KIT_GROUPS+=("$held")
  kit_wait_line "$KIT_DIR/hold.out" "^all $n open$" 120 "$held" >/dev/null || fail "$n requesters at once: $(grep -v held "$KIT_DIR/hold.out" | head -5)"
  scrape
  local open1 open2
  open1=$(metric "qelhost_relay_server_connections_open{server=\"127.0.0.1:$first\"}")
  open2=$(metric "qelhost_relay_server_connections_open{server=\"127.0.0.1:$second\"}")
  expect_metric qelhost_relay_connections_open "$n" "all $n open"
  touch "$KIT_DIR/release"
  kit_wait "$held" || fail "the held requesters: $(grep -v held "$KIT_DIR/hold.out" | head -5)"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the requester$" "$n" 30 ||
    fail "the relay told of fewer than $n connections ended"
  local ended1 ended2
  ended1=$(grep -c -E "${conn_re%: } to 127\.0\.0\.1 port $first: .*; closed by the requester$" "$KIT_DIR/relay.log")
  ended2=$(grep -c -E "${conn_re%: } to 127\.0\.0\.1 port $second: .*; closed by the requester$" "$KIT_DIR/relay.log")
  ((ended1 + ended2 == n)) || fail "$ended1 + $ended2 ended lines name the servers, not $n"
  # The twenty open at the scrape are the twenty that ended.
  [ "$open1" = "$ended1" ] && [ "$open2" = "$ended2" ] ||
    fail "open by the metrics $open1/$open2, ended by the log $ended1/$ended2"
  # Each choice counts the connects still under way: the split is exact.
  ((ended1 == n / 2 && ended2 == n / 2)) || fail "split $ended1/$ended2, not $((n / 2))/$((n / 2))"
  scrape
  expect_metric qelhost_relay_connections_open 0 "all closed"
  expect_metric 'qelhost_relay_connections_ended_total{end="requester"}' "$n" "all closed"
  no_failures relay
  relay_stop relay
  note "$n requesters held open at once: $open1 on the first server, $open2 on the second by server_connections_open; ended lines $ended1/$ended2"
}

case "$CASE" in
rows | crowd | large | limits | trace | restart | drain | refusal | failover | balance) "case_$CASE" ;;
*) fail "no case $CASE" ;;
esac
note "ok"
