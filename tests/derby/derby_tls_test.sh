#!/usr/bin/env bash
# The relay's TLS, with Derby's own requesters (its JDBC client in
# RelayClient.java, and ij) and Derby network servers started with -ssl:
# one case a run, each with its certificates, server and relay of its own.
#
#   derby_tls_test.sh QELHOST CASE
#
#   basic      ssl=basic through --tls-cert/--tls-key to a plaintext
#              server: rows as direct, 1 client and several at once; the
#              admit lines name the protocol and the cipher
#   peer       ssl=peerAuthentication: a trust store of the relay's CA
#              passes, one of another CA fails, and the relay says why
#   ij         ij with ssl=basic runs its statements through the relay
#   plaintext  ij without ssl to a TLS-only port is told so in a DRDA
#              reply; ssl=basic to a relay without --tls-cert is not served
#   optional   --tls optional: plaintext and TLS requesters on one port
#   server     --server-tls on to a server with -ssl basic; verify, with
#              the relay's client certificate, to one with -ssl
#              peerAuthentication; verify against a certificate of another
#              CA refused at once; the checks speak TLS
#   both       TLS towards the requester and the server at once
#   clientcert --tls-client-ca: no certificate or one of another CA is
#              refused, one of the CA served with its subject told
#   rotate     SIGHUP with a new certificate and key: new handshakes see
#              it, an open session goes on; a broken pair keeps the last
#
# QEL_DERBY_WRAP, when set, is a command (split at blanks) that runs the
# sample host (a memory checker); QEL_DERBY_HEAVY=0 keeps the heavy cases
# small (sanitizer and memory-checker builds).
set -uo pipefail
. "$(dirname "$0")/derby_kit.sh"
. "$(dirname "$0")/tls_kit.sh"
[ $# -eq 2 ] || { echo "usage: derby_tls_test.sh QELHOST CASE" >&2; exit 2; }
read -r -a QELHOST <<<"${QEL_DERBY_WRAP:-}"
QELHOST+=("$1")
CASE=$2
HEAVY=${QEL_DERBY_HEAVY:-1}

kit_begin "derby.tls.$CASE"
for tool in openssl keytool curl; do
  command -v "$tool" >/dev/null || fail "no $tool on PATH (apt-get install openssl default-jdk-headless curl)"
done
tls_make

conn_re=$CONN_RE
# ADMIT_RE: a requester admitted over TLS, up to its cipher's name.
ADMIT_RE="${LOG_RE}conn admitted from 127\.0\.0\.1 port [0-9]+ over TLSv1\.[23] \([A-Z0-9_-]+\)"
REFUSAL_IJ=$(dirname "$0")/refusal_ij.sh

relay_url() {
  echo "jdbc:derby://127.0.0.1:$RELAY_PORT/gwdb"
}

direct_url() {
  echo "jdbc:derby://127.0.0.1:$DERBY_PORT/gwdb"
}

# relay_tls NAME ARGS...: the relay with the CA's certificate and key on
# its listener, and its metrics on a port of their own.
relay_tls() {
  local name=$1
  shift
  relay_start "$name" --tls-cert "$TLS_DIR/relay.pem" --tls-key "$TLS_DIR/relay.key" --metrics 127.0.0.1:0 "$@"
  metrics_port "$name"
}

# The database, made on the plaintext server.
plain_server() {
  derby_start
  java_client rows "$(direct_url);create=true" init 1 1 >"$KIT_DIR/init.out" ||
    fail "no database: $(cat "$KIT_DIR/init.out")"
}

# tls_total SIDE: the connections over TLS on SIDE in the last scrape,
# both versions.
tls_total() {
  awk -v s="qelhost_relay_tls_connections_total{side=\"$1\"," 'index($1, s) == 1 { n += $2 } END { print n + 0 }' \
    "$KIT_DIR/scrape.txt"
}

handshakes() {
  echo "qelhost_relay_tls_handshakes_total{side=\"$1\",outcome=\"$2\"}"
}

# rows_both DIRECT_URL RELAY_URL N WHAT: N clients of 200 rows each,
# through the relay as direct; each run's users new, so that no client
# drops the tables of an earlier one while another makes its own.
ROWS_RUN=0
rows_both() {
  ROWS_RUN=$((ROWS_RUN + 1))
  java_client rows "$1" "d$ROWS_RUN" "$3" 200 >"$KIT_DIR/d.out" || fail "$4 direct: $(grep FAILED "$KIT_DIR/d.out" | head -3)"
  java_client rows "$2" "r$ROWS_RUN" "$3" 200 >"$KIT_DIR/r.out" || fail "$4 through the relay: $(grep FAILED "$KIT_DIR/r.out" | head -3)"
  same "$KIT_DIR/d.out" "$KIT_DIR/r.out" "$4"
  [ "$(grep -c -E "^client [0-9]+: 200 rows, sha256 " "$KIT_DIR/r.out")" -eq "$3" ] || fail "$4: not $3 clients with 200 rows"
}

case_basic() {
  plain_server
  relay_tls relay
  local n=8
  [ "$HEAVY" = 1 ] || n=3
  rows_both "$(direct_url)" "$(relay_url);ssl=basic" 1 "1 client over TLS"
  rows_both "$(direct_url)" "$(relay_url);ssl=basic" "$n" "$n clients at once over TLS"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the requester" $((n + 1)) 30 ||
    fail "fewer than $((n + 1)) connections closed by their requesters: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -2)"
  # Every one admitted after its handshake, with the protocol and cipher.
  [ "$(grep -c -E "${ADMIT_RE}$" "$KIT_DIR/relay.log")" -eq $((n + 1)) ] ||
    fail "not $((n + 1)) admit lines over TLS: $(grep -E "${LOG_RE}conn admitted" "$KIT_DIR/relay.log" | head -3)"
  scrape
  expect_metric "$(handshakes requester ok)" $((n + 1)) "after $((n + 1)) TLS requesters"
  [ "$(tls_total requester)" -eq $((n + 1)) ] || fail "$(tls_total requester) TLS connections in the metrics, not $((n + 1))"
  no_failures relay
  relay_stop relay
  note "$(grep -E -m1 "$ADMIT_RE" "$KIT_DIR/relay.log")"
  note "$(grep -E "${conn_re}" "$KIT_DIR/relay.log" | tail -1)"
}

case_peer() {
  plain_server
  relay_tls relay
  tls_java ca
  rows_both "$(direct_url)" "$(relay_url);ssl=peerAuthentication" 1 "peerAuthentication with the relay's CA"
  # The other CA's trust store: the JDBC client rejects the relay.
  tls_java other
  java_client rows "$(relay_url);ssl=peerAuthentication" o 1 20 >"$KIT_DIR/other.out" &&
    fail "a client that trusts another CA was served: $(cat "$KIT_DIR/other.out")"
  grep -q -E "FAILED: 08006 .*(PKIX|certification path)" "$KIT_DIR/other.out" ||
    fail "the client did not fail on the relay's certificate: $(cat "$KIT_DIR/other.out")"
  kit_wait_line "$KIT_DIR/relay.log" "${conn_re}.*; TLS handshake with the requester failed: .+" 10 >/dev/null ||
    fail "no line for the failed handshake: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -2)"
  scrape
  expect_metric "$(handshakes requester ok)" 1 "one trusting client"
  expect_metric "$(handshakes requester failed)" 1 "one client of another CA"
  # The chain as any TLS client checks it: the CA, and both names.
  local name
  for name in localhost 127.0.0.1; do
    timeout -k 2 10 openssl s_client -connect "127.0.0.1:$RELAY_PORT" -CAfile "$TLS_DIR/ca.pem" -verify_return_error \
      $([ "$name" = localhost ] && echo "-verify_hostname localhost" || echo "-verify_ip 127.0.0.1") \
      </dev/null >"$KIT_DIR/s_client.out" 2>&1 || fail "openssl does not verify the relay as $name: $(grep -i -m2 verif "$KIT_DIR/s_client.out")"
  done
  relay_stop relay
  note "$(grep -E -m1 "FAILED" "$KIT_DIR/other.out")"
  note "$(grep -E -m1 "${conn_re}.*TLS handshake with the requester failed" "$KIT_DIR/relay.log")"
}

case_ij() {
  plain_server
  relay_tls relay
  local mark="over-tls-$RANDOM"
  {
    echo "connect '$(relay_url);ssl=basic;user=ijtls;password=pw';"
    echo "create table tlsrows (id int, v varchar(40));"
    echo "insert into tlsrows values (1, '$mark'), (2, 'second');"
    echo "select v from tlsrows order by id;"
    echo "disconnect;"
    echo "exit;"
  } >"$KIT_DIR/ij.sql"
  ij_run "$KIT_DIR/ij.sql" "$KIT_DIR/ij.out" || fail "ij through the relay ended with status $?: $(cat "$KIT_DIR/ij.out.err")"
  ! grep -q -E "^(ij> )*ERROR" "$KIT_DIR/ij.out" || fail "ij printed errors: $(grep -E "ERROR" "$KIT_DIR/ij.out" | head -3)"
  grep -q -x -E "$mark *" "$KIT_DIR/ij.out" && grep -q -E "^2 rows selected" "$KIT_DIR/ij.out" ||
    fail "ij did not read its rows back: $(tail -c 600 "$KIT_DIR/ij.out")"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the requester" 1 20 || fail "ij's connection did not end"
  grep -q -E "${ADMIT_RE}$" "$KIT_DIR/relay.log" || fail "ij was not admitted over TLS"
  no_failures relay
  relay_stop relay
}

case_plaintext() {
  plain_server
  relay_tls relay
  # Its driver shows the relay's text as the first error, not a
  # connection run dry (Insufficient data) or reset.
  bash "$REFUSAL_IJ" "$RELAY_PORT" "relay: TLS only on this port; connect with ssl=basic" 08004 \
    >"$KIT_DIR/refusal.out" 2>&1 || fail "ij without ssl: $(cat "$KIT_DIR/refusal.out")"
  grep -q -E "Connection reset|Insufficient data" "$KIT_DIR/refusal.out" && fail "ij saw a reset: $(cat "$KIT_DIR/refusal.out")"
  note "ij without ssl: $(grep -E "ij printed" "$KIT_DIR/refusal.out" | sed -E 's/^.*ij printed: //')"
  kit_wait_line "$KIT_DIR/relay.log" "${conn_re}.*; refused: plaintext on a TLS port" 10 >/dev/null ||
    fail "no end line for the plaintext requester: $(grep -E "$conn_re" "$KIT_DIR/relay.log" | tail -2)"
  scrape
  expect_metric "$(handshakes requester plaintext)" 1 "one plaintext requester"
  expect_metric "$(handshakes requester ok)" 0 "one plaintext requester"
  relay_stop relay
  note "$(grep -E -m1 "${conn_re}.*plaintext" "$KIT_DIR/relay.log")"
  # The other way round: a TLS requester to a relay that takes none.
  relay_start plain --handshake-timeout 5
  local start=$SECONDS
  java_client rows "$(relay_url);ssl=basic" t 1 5 >"$KIT_DIR/tls.out" && fail "a TLS requester was served by a plaintext relay"
  ((SECONDS - start < 20)) || fail "the TLS requester waited $((SECONDS - start)) s for its failure"
  kit_wait_line "$KIT_DIR/plain.log" "${conn_re}.*; a TLS handshake from the requester" 10 >/dev/null ||
    fail "no end line for the TLS requester: $(grep -E "$conn_re" "$KIT_DIR/plain.log" | tail -2)"
  relay_stop plain
  note "ssl=basic to a relay without TLS: $(grep -E -m1 "FAILED" "$KIT_DIR/tls.out")"
  note "$(grep -E -m1 "${conn_re}" "$KIT_DIR/plain.log")"
}

case_optional() {
  plain_server
  relay_tls relay --tls optional
  # Both at once on the one port, then each alone again.
  java_client rows "$(relay_url)" p 2 200 >"$KIT_DIR/p.out" &
  local plain=$!
  java_client rows "$(relay_url);ssl=basic" t 2 200 >"$KIT_DIR/t.out" || fail "TLS requesters: $(grep FAILED "$KIT_DIR/t.out" | head -3)"
  wait "$plain" || fail "plaintext requesters: $(grep FAILED "$KIT_DIR/p.out" | head -3)"
  java_client rows "$(direct_url)" dp 2 200 >"$KIT_DIR/dp.out" || fail "direct: $(cat "$KIT_DIR/dp.out")"
  java_client rows "$(direct_url)" dt 2 200 >"$KIT_DIR/dt.out" || fail "direct: $(cat "$KIT_DIR/dt.out")"
  same "$KIT_DIR/dp.out" "$KIT_DIR/p.out" "plaintext requesters"
  same "$KIT_DIR/dt.out" "$KIT_DIR/t.out" "TLS requesters"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the requester" 4 20 || fail "fewer than 4 connections ended"
  [ "$(grep -c -E "${ADMIT_RE}$" "$KIT_DIR/relay.log")" -eq 2 ] || fail "not 2 requesters admitted over TLS"
  [ "$(grep -c -E "${LOG_RE}conn admitted from 127\.0\.0\.1 port [0-9]+ in plaintext$" "$KIT_DIR/relay.log")" -eq 2 ] ||
    fail "not 2 requesters admitted in plaintext: $(grep -E "${LOG_RE}conn admitted" "$KIT_DIR/relay.log" | head -4)"
  scrape
  expect_metric "$(handshakes requester ok)" 2 "two TLS requesters"
  [ "$(tls_total requester)" -eq 2 ] || fail "$(tls_total requester) TLS connections in the metrics, not 2"
  no_failures relay
  relay_stop relay
  note "$(grep -E "${LOG_RE}conn admitted" "$KIT_DIR/relay.log" | sed -E 's/^.* relay: //' | sort | uniq -c | tr -s ' \n' ' ')"
}

# server_up SECONDS: until the last scrape shows the server up by the
# relay's checks; fails after SECONDS.
server_up() {
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    scrape
    [ "$(metric "qelhost_relay_server_up{server=\"127.0.0.1:$DERBY_PORT\"}")" = 1 ] &&
      [ "$(metric "qelhost_relay_server_checks_failed_total{server=\"127.0.0.1:$DERBY_PORT\"}")" = 0 ] && return 0
    sleep 0.2
  done
  fail "the server is not up by the relay's checks: $(grep -E "^qelhost_relay_server_(up|checks)" "$KIT_DIR/scrape.txt" | tr '\n' ' ')"
}

# checks_passed N: until the relay's checks of the server passed N
# times; the checks speak TLS, and a plaintext one would fail.
checks_passed() {
  local i got
  for ((i = 0; i < 100; i++)); do
    scrape
    got=$(metric "qelhost_relay_server_checks_total{server=\"127.0.0.1:$DERBY_PORT\"}")
    [ -n "$got" ] && [ "$got" -ge "$1" ] && return 0
    sleep 0.2
  done
  fail "the checks of the server did not pass $1 times: $(grep -E "^qelhost_relay_server_checks" "$KIT_DIR/scrape.txt" | tr '\n' ' ')"
}

case_server() {
  local checks=(--check-interval 1 --fall 1 --rise 1)
  # A server with -ssl basic, whose certificate is of the other CA.
  tls_derby_start basic derby-other
  tls_java -
  java_client rows "$(direct_url);ssl=basic;create=true" init 1 1 >"$KIT_DIR/init.out" || fail "no database: $(cat "$KIT_DIR/init.out")"
  relay_start on --server-tls on --metrics 127.0.0.1:0 "${checks[@]}"
  metrics_port on
  rows_both "$(direct_url);ssl=basic" "$(relay_url)" 2 "--server-tls on"
  checks_passed 2
  server_up 10
  local ok
  ok=$(metric "$(handshakes server ok)")
  [ -n "$ok" ] && [ "$ok" -ge 2 ] || fail "\"$ok\" TLS handshakes with the server in the metrics, fewer than 2"
  [ "$(tls_total server)" -ge 2 ] || fail "$(tls_total server) TLS connections to the server in the metrics"
  # A requester after those: the relay resumes a session Derby gave it.
  java_client rows "$(relay_url)" "s$ROWS_RUN" 1 200 >"$KIT_DIR/s.out" || fail "a later requester: $(grep FAILED "$KIT_DIR/s.out" | head -3)"
  scrape
  ok=$(metric 'qelhost_relay_tls_resumed_total{side="server"}')
  [ -n "$ok" ] && [ "$ok" -ge 1 ] || fail "\"$ok\" sessions with Derby resumed, none for a later requester"
  no_failures on
  relay_stop on
  # verify against the CA, which did not sign this server's certificate:
  # refused at once, with the reason in the log, and the checks fail.
  relay_start bad --server-tls verify --server-tls-ca "$TLS_DIR/ca.pem" --metrics 127.0.0.1:0 "${checks[@]}"
  metrics_port bad
  local start=$SECONDS
  bash "$REFUSAL_IJ" "$RELAY_PORT" "relay: the server 127.0.0.1 port $DERBY_PORT cannot be reached" 08001 \
    >"$KIT_DIR/bad.out" 2>&1 ||
    bash "$REFUSAL_IJ" "$RELAY_PORT" "relay: no database server is up" 08001 >"$KIT_DIR/bad.out" 2>&1 ||
    fail "ij to a server of another CA: $(cat "$KIT_DIR/bad.out")"
  ((SECONDS - start < 20)) || fail "the refusal took $((SECONDS - start)) s"
  note "verify, a server of another CA: $(grep -E "ij printed" "$KIT_DIR/bad.out" | sed -E 's/^.*ij printed: //')"
  kit_wait_line "$KIT_DIR/bad.log" "${LOG_RE}.*TLS handshake (with the server 127\.0\.0\.1:$DERBY_PORT )?failed: .*certificate" 10 >/dev/null ||
    fail "no line for the failed verification: $(grep -E "TLS|down" "$KIT_DIR/bad.log" | head -3)"
  kit_wait_line "$KIT_DIR/bad.log" "${LOG_RE}server 127\.0\.0\.1:$DERBY_PORT is down" 10 >/dev/null ||
    fail "the checks did not mark the server down"
  scrape
  expect_metric "qelhost_relay_server_up{server=\"127.0.0.1:$DERBY_PORT\"}" 0 "a server of another CA"
  [ "$(metric "$(handshakes server ok)")" = 0 ] || fail "a handshake with a server of another CA passed"
  note "$(grep -E -m1 "${LOG_RE}.*TLS handshake.*failed" "$KIT_DIR/bad.log")"
  relay_stop bad
  tls_derby_stop
  # A server with -ssl peerAuthentication, the CA's certificate, and the
  # CA's clients only: the relay verifies it and shows its own.
  tls_derby_start peerAuthentication derby
  relay_start verify --server-tls verify --server-tls-ca "$TLS_DIR/ca.pem" \
    --server-tls-cert "$TLS_DIR/relay-client.pem" --server-tls-key "$TLS_DIR/relay-client.key" \
    --metrics 127.0.0.1:0 "${checks[@]}"
  metrics_port verify
  tls_java ca client
  rows_both "$(direct_url);ssl=peerAuthentication" "$(relay_url)" 2 "--server-tls verify"
  checks_passed 2
  server_up 10
  [ "$(tls_total server)" -ge 2 ] || fail "$(tls_total server) TLS connections to the server in the metrics"
  expect_metric "$(handshakes server failed)" 0 "verify against the CA's server"
  no_failures verify
  relay_stop verify
  # Without its client certificate the server turns the relay away.  In
  # TLS 1.3 that comes after the relay's handshake is done, as an alert
  # in reply to the first bytes: the requester is refused at once, in the
  # relay's words (or, once the checks have marked the server down, as
  # when no server is up).
  relay_start nocert --server-tls verify --server-tls-ca "$TLS_DIR/ca.pem"
  local start=$SECONDS
  echo "connect '$(relay_url);user=u;password=pw';" >"$KIT_DIR/nocert.sql"
  ij_run "$KIT_DIR/nocert.sql" "$KIT_DIR/nocert.out" || fail "ij ended with status $?"
  ((SECONDS - start < 20)) || fail "ij waited $((SECONDS - start)) s to be turned away"
  grep -m1 -E "^(ij> )*ERROR " "$KIT_DIR/nocert.out" |
    grep -q -E "ERROR 08001: .*SQLERRMC: relay: (the server ended the session before its first reply|no database server is up)$" ||
    fail "ij was not refused in the relay's words: $(cat "$KIT_DIR/nocert.out")"
  kit_wait_line "$KIT_DIR/nocert.log" "${conn_re}.*; closed by the server with a TLS alert: .+" 10 >/dev/null ||
    fail "no line for the server's alert: $(grep -E "$conn_re" "$KIT_DIR/nocert.log" | tail -2)"
  relay_stop nocert
  note "verify without the relay's certificate: ij printed $(grep -E -m1 "ERROR" "$KIT_DIR/nocert.out")"
  note "$(grep -E -m1 "${conn_re}" "$KIT_DIR/nocert.log" | sed -E 's/: requester to server .*; /: ...; /')"
}

case_both() {
  tls_derby_start peerAuthentication derby
  tls_java ca client
  java_client rows "$(direct_url);ssl=peerAuthentication;create=true" init 1 1 >"$KIT_DIR/init.out" ||
    fail "no database: $(cat "$KIT_DIR/init.out")"
  relay_tls relay --server-tls verify --server-tls-ca "$TLS_DIR/ca.pem" \
    --server-tls-cert "$TLS_DIR/relay-client.pem" --server-tls-key "$TLS_DIR/relay-client.key" --tls-client-ca "$TLS_DIR/ca.pem"
  local n=4
  [ "$HEAVY" = 1 ] || n=2
  rows_both "$(direct_url);ssl=peerAuthentication" "$(relay_url);ssl=peerAuthentication" "$n" "TLS on both sides"
  kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; closed by the requester" "$n" 20 || fail "fewer than $n connections ended"
  [ "$(grep -c -E "${ADMIT_RE}, client certificate \"[^\"]*CN=tls requester[^\"]*\"$" "$KIT_DIR/relay.log")" -eq "$n" ] ||
    fail "not $n admitted over TLS with their certificates: $(grep -E -m2 "conn admitted" "$KIT_DIR/relay.log")"
  scrape
  expect_metric "$(handshakes requester ok)" "$n" "$n requesters"
  [ "$(tls_total requester)" -eq "$n" ] || fail "$(tls_total requester) TLS requesters in the metrics, not $n"
  [ "$(tls_total server)" -ge "$n" ] || fail "$(tls_total server) TLS connections to the server, fewer than $n"
  no_failures relay
  relay_stop relay
}

case_clientcert() {
  plain_server
  relay_tls relay --tls-client-ca "$TLS_DIR/ca.pem"
  local store ended=0
  # No key store, and a certificate of another CA: both refused in the
  # handshake, each with its line.
  for store in "" stranger; do
    tls_java - $store
    java_client rows "$(relay_url);ssl=basic" x 1 5 >"$KIT_DIR/x.out" &&
      fail "a requester with ${store:-no} key store was served"
    grep -q -E "FAILED: 08006 " "$KIT_DIR/x.out" || fail "not a communications error: $(cat "$KIT_DIR/x.out")"
    ended=$((ended + 1))
    kit_wait_count "$KIT_DIR/relay.log" "${conn_re}.*; TLS handshake with the requester failed: .+" "$ended" 10 ||
      fail "no line for the refused requester ${store:-without a certificate}"
    note "${store:-no certificate}: $(grep -E -o "FAILED: .*" "$KIT_DIR/x.out" | head -1)"
  done
  tls_java - client
  rows_both "$(direct_url)" "$(relay_url);ssl=basic" 1 "a requester with the CA's certificate"
  local admit
  admit=$(kit_wait_line "$KIT_DIR/relay.log" "${ADMIT_RE}, client certificate \"[^\"]+\"$" 10) ||
    fail "no admit line with a client certificate: $(grep -E "conn admitted" "$KIT_DIR/relay.log")"
  [[ $admit == *CN=tls\ requester* && $admit == *OU=jdbc* ]] || fail "not the client's subject: $admit"
  [ "$(grep -c -E "${LOG_RE}conn admitted" "$KIT_DIR/relay.log")" -eq 1 ] || fail "a refused requester was admitted"
  scrape
  expect_metric "$(handshakes requester failed)" 2 "two refused requesters"
  expect_metric "$(handshakes requester ok)" 1 "one with its certificate"
  no_failures relay
  relay_stop relay
  note "$admit"
  note "$(grep -E -m1 "${conn_re}.*TLS handshake with the requester failed" "$KIT_DIR/relay.log")"
}

# listener_subject: the subject of the listener's certificate in the last
# scrape.
listener_subject() {
  sed -n -E 's/^qelhost_relay_tls_certificate_expiry_timestamp_seconds\{use="listener",subject="([^"]*)"\} .*$/\1/p' \
    "$KIT_DIR/scrape.txt"
}

# relay_hup: SIGHUP to the relay itself; its time limit, whose process
# RELAY_PID is, would take the signal for its own end and kill it soon after.
relay_hup() {
  local pid
  pid=$(ps -o pid= --ppid "$RELAY_PID" | head -1 | tr -d ' ')
  [ -n "$pid" ] || fail "no relay process under its time limit"
  kill -HUP "$pid" || fail "the relay is gone"
}

# replace_pair CERT KEY: the relay's files replaced whole, the key private.
replace_pair() {
  cp "$TLS_DIR/$1.pem" "$TLS_DIR/new.pem" && (umask 077 && cp "$TLS_DIR/$2.key" "$TLS_DIR/new.key") &&
    mv "$TLS_DIR/new.pem" "$TLS_DIR/relay.pem" && mv "$TLS_DIR/new.key" "$TLS_DIR/relay.key" || fail "cannot replace the pair"
}

case_rotate() {
  plain_server
  relay_tls relay
  local before after broken
  before=$(tls_subject "$RELAY_PORT")
  [ "$before" = CN=localhost ] || fail "the relay showed \"$before\" at the start"
  # A session open and idle through the reloads: ij reading a pipe.
  mkfifo "$KIT_DIR/session.sql"
  ij_start "$KIT_DIR/session.sql" "$KIT_DIR/session.out"
  local ij=$KIT_PID
  exec 8>"$KIT_DIR/session.sql"
  echo "connect '$(relay_url);ssl=basic;user=rot;password=pw';" >&8
  echo "values 'before the reload';" >&8
  kit_wait_line "$KIT_DIR/session.out" "^before the reload" 60 "$ij" >/dev/null || fail "the session: $(cat "$KIT_DIR/session.out")"

  replace_pair rotated rotated
  relay_hup
  kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}TLS of the requesters' side read again" 10 >/dev/null ||
    fail "no line for the reload: $(tail -n 3 "$KIT_DIR/relay.log")"
  after=$(tls_subject "$RELAY_PORT")
  [[ $after == *O=rotated* && $after == *CN=localhost* ]] || fail "a new handshake after SIGHUP showed \"$after\""
  scrape
  [[ $(listener_subject) == *O=rotated* ]] || fail "the metrics show the listener's certificate as \"$(listener_subject)\""
  echo "values 'after the reload';" >&8
  kit_wait_line "$KIT_DIR/session.out" "^after the reload" 20 "$ij" >/dev/null ||
    fail "the open session after the reload: $(tail -c 400 "$KIT_DIR/session.out")"

  # A broken pair: a certificate with the key of another.
  replace_pair derby client
  relay_hup
  local kept
  kept=$(kit_wait_line "$KIT_DIR/relay.log" "${LOG_RE}TLS of the requesters' side kept as it was: .+" 10) ||
    fail "no line for the broken pair: $(tail -n 3 "$KIT_DIR/relay.log")"
  broken=$(tls_subject "$RELAY_PORT")
  [ "$broken" = "$after" ] || fail "after the broken pair a new handshake showed \"$broken\", not \"$after\""
  scrape
  [[ $(listener_subject) == *O=rotated* ]] || fail "the metrics show \"$(listener_subject)\" after the broken pair"
  echo "values 'after the broken pair';" >&8
  echo "disconnect;" >&8
  echo "exit;" >&8
  exec 8>&-
  kit_wait "$ij" || fail "ij ended with status $?: $(cat "$KIT_DIR/session.out.err")"
  grep -q "^after the broken pair" "$KIT_DIR/session.out" || fail "the session's last statement: $(tail -c 400 "$KIT_DIR/session.out")"
  ! grep -q -E "^(ij> )*ERROR" "$KIT_DIR/session.out" || fail "the session printed errors: $(grep ERROR "$KIT_DIR/session.out")"
  relay_stop relay
  # One session all along: the one connection that carried DSSs was
  # admitted before the first reload and ended after the last.
  local moved first last
  moved=$(grep -n -E "${conn_re}requester to server [1-9][0-9]* segments" "$KIT_DIR/relay.log")
  [ "$(wc -l <<<"$moved")" -eq 1 ] || fail "not one session that carried DSSs: $moved"
  first=$(grep -n -m1 -E "${LOG_RE}TLS of the requesters' side read again" "$KIT_DIR/relay.log" | cut -d: -f1)
  last=$(grep -n -m1 -E "${LOG_RE}TLS of the requesters' side kept" "$KIT_DIR/relay.log" | cut -d: -f1)
  ((${moved%%:*} > last)) || fail "the session ended before the last reload"
  grep -n -E "^[^ ]+ info $(awk '{ print $3 }' <<<"${moved#*:}" | sed 's/\./\\./') relay: conn admitted " "$KIT_DIR/relay.log" |
    awk -F: -v f="$first" '$1 < f { ok = 1 } END { exit !ok }' || fail "the session was not admitted before the first reload"
  note "subject at the start: $before"
  note "subject after SIGHUP: $after"
  note "subject after a broken pair and SIGHUP: $broken"
  note "$kept"
}

case "$CASE" in
basic | peer | ij | plaintext | optional | server | both | clientcert | rotate) "case_$CASE" ;;
*) fail "no case $CASE" ;;
esac
note "ok"
