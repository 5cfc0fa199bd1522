#!/usr/bin/env bash
# The relay's metrics as a Prometheus server sees them: a Derby network
# server, the relay in front of it with --metrics, and Debian's Prometheus
# scraping the relay every second, all on 127.0.0.1.  A JDBC session of
# known statements (prepared inserts, and selects that fail with SQLSTATE
# 42X05) crosses the relay; once Prometheus has scraped past its end, its
# query API must show every request under its DRDA command, the failures
# under their class, the bytes of the relay's own "ended" line, a timing
# for every request and the server up.  A scrape passes promtool's lint,
# and one after an ij session is printed in full.
#
#   derby_metrics_test.sh QELHOST
#
# Exit status 77 (skipped) when Prometheus is not installed, or when the
# sample host was built without libmicrohttpd.  QEL_DERBY_WRAP, when set,
# is a command (split at blanks) that runs the sample host.
set -uo pipefail
. "$(dirname "$0")/derby_kit.sh"
[ $# -eq 1 ] || { echo "usage: derby_metrics_test.sh QELHOST" >&2; exit 2; }
read -r -a QELHOST <<<"${QEL_DERBY_WRAP:-}"
QELHOST+=("$1")
PROMETHEUS=${PROMETHEUS:-/usr/bin/prometheus}
PROMTOOL=${PROMTOOL:-/usr/bin/promtool}
EXECS=25   # executions of the one prepared insert
FAILS=3    # selects from a table that does not exist

KIT_NAME=derby.metrics
for tool in "$PROMETHEUS" "$PROMTOOL"; do
  [ -x "$tool" ] || { note "SKIPPED: $tool is not installed (apt-get install prometheus)"; exit 77; }
done
command -v curl >/dev/null || fail "no curl (apt-get install curl)"
command -v python3 >/dev/null || fail "no python3, which reads Prometheus's answers"

kit_begin derby.metrics
derby_start
db_url="jdbc:derby://127.0.0.1:$DERBY_PORT/mdb"
# The database, made straight on the server: the relay sees only the session.
java_client rows "$db_url;create=true" init 1 1 >"$KIT_DIR/init.out" ||
  fail "no database: $(cat "$KIT_DIR/init.out")"

# metrics_relay NAME: the relay with --metrics on a port of the system's
# choosing; sets RELAY_PID, RELAY_PORT and METRICS_PORT.  A sample host
# without the endpoint is a skip, the logs removed so that the cleanup
# tells of no failure.
metrics_relay() {
  local name=$1 log=$KIT_DIR/$1.log line
  kit_background "$name" "${QELHOST[@]}" relay --metrics 127.0.0.1:0 0 127.0.0.1 "$DERBY_PORT"
  RELAY_PID=$KIT_PID
  line=$(kit_wait_line "$log" "${LOG_RE}metrics on http://127\.0\.0\.1:[0-9]+/metrics, health on /healthz$" 60 "$RELAY_PID") || {
    if grep -q -E "${LOG_RE}cannot serve the metrics: this qelhost was built without libmicrohttpd$" "$log"; then
      rm -f "$KIT_DIR"/*.log
      note "SKIPPED: ${QELHOST[-1]} was built without libmicrohttpd: it has no --metrics"
      exit 77
    fi
    fail "the relay with --metrics did not start: $(tail -n 5 "$log")"
  }
  METRICS_PORT=$(sed -E 's|^.*metrics on http://127\.0\.0\.1:([0-9]+)/metrics.*$|\1|' <<<"$line")
  line=$(kit_wait_line "$log" "${LOG_RE}[0-9]+ workers in QSckAccpt on port [0-9]+," 60 "$RELAY_PID") ||
    fail "the relay did not start: $(tail -n 5 "$log")"
  RELAY_PORT=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
}

# http PATH [OUT]: the relay's endpoint at PATH, its body in OUT; prints
# the status code.
http() {
  curl -s -m 5 -o "${2:-/dev/null}" -w '%{http_code}' "http://127.0.0.1:$METRICS_PORT$1"
}

# scrape_ok OUT: a scrape of /metrics into OUT that promtool's lint passes
# without a word.
scrape_ok() {
  local code
  code=$(http /metrics "$1")
  [ "$code" = 200 ] || fail "/metrics answered $code"
  "$PROMTOOL" check metrics <"$1" >"$1.lint" 2>&1 || fail "promtool check metrics: $(head -5 "$1.lint")"
  [ ! -s "$1.lint" ] || fail "promtool check metrics says: $(head -5 "$1.lint")"
}

metrics_relay relay
session_relay=$RELAY_PID
note "the relay on port $RELAY_PORT, its metrics on port $METRICS_PORT"

# Prometheus on a free port, scraping the relay every second; a port
# taken meanwhile makes it fail at once, and the next attempt picks
# another.
cat >"$KIT_DIR/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: relay
    static_configs:
      - targets: ['127.0.0.1:$METRICS_PORT']
EOF
PROM_PORT=
for ((attempt = 1; attempt <= 5; attempt++)); do
  port=$((20000 + RANDOM % 12000))
  (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
  kit_background prometheus "$PROMETHEUS" --config.file="$KIT_DIR/prometheus.yml" \
    --storage.tsdb.path="$KIT_DIR/prom" --web.listen-address="127.0.0.1:$port"
  prom_pid=$KIT_PID
  for ((i = 0; i < 600; i++)); do
    [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/-/ready")" = 200 ] && { PROM_PORT=$port; break; }
    kill -0 "$prom_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$PROM_PORT" ] && break
  grep -q "address already in use" "$KIT_DIR/prometheus.log" ||
    fail "Prometheus did not become ready on port $port: $(tail -n 3 "$KIT_DIR/prometheus.log")"
  note "port $port is taken, another"
  kit_wait "$prom_pid"
done
[ -n "$PROM_PORT" ] || fail "no free port for Prometheus in 5 attempts"
note "Prometheus $("$PROMETHEUS" --version 2>&1 | sed -n -E '1s/^prometheus, version ([^ ]+).*$/\1/p') ready on port $PROM_PORT"

# prom QUERY: the instant vector of QUERY as Prometheus answers it, a line
# a series: its labels but job and instance (name=value, sorted) and its
# value; sorted.
prom() {
  curl -s -m 5 -G --data-urlencode "query=$1" "http://127.0.0.1:$PROM_PORT/api/v1/query" |
    python3 -c '
import json, sys
d = json.load(sys.stdin)
if d.get("status") != "success" or d["data"]["resultType"] != "vector":
    sys.exit("query %r: %s" % (sys.argv[1], d))
for r in d["data"]["result"]:
    m = r["metric"]
    labels = ["%s=%s" % (k, m[k]) for k in sorted(m) if k not in ("__name__", "job", "instance")]
    print(" ".join(labels + [r["value"][1]]))
' "$1" | LC_ALL=C sort
}

# expect WHAT QUERY LINES: the answer to QUERY is LINES, exactly.
expect() {
  local got
  got=$(prom "$2") || fail "$1: no answer from Prometheus"
  [ "$got" = "$3" ] || fail "$1: Prometheus has \"$(tr '\n' ';' <<<"$got")\" for $2, not \"$(tr '\n' ';' <<<"$3")\""
}

# The relay is scraped: its target is up.
for ((i = 0; i < 300; i++)); do
  [ "$(prom 'up{job="relay"}')" = 1 ] && break
  sleep 0.1
done
[ "$(prom 'up{job="relay"}')" = 1 ] || fail "Prometheus does not scrape the relay: $(prom 'up')"

# The session.  retrieveMessageText=false keeps Derby's client from
# fetching each failure's text with a call of its own (a procedure
# prepared, described and executed per failure), so the failures add only
# their own statements.
java_client fails "jdbc:derby://127.0.0.1:$RELAY_PORT/mdb;retrieveMessageText=false" meter "$EXECS" "$FAILS" \
  >"$KIT_DIR/fails.out" 2>&1 || fail "the session: $(cat "$KIT_DIR/fails.out")"
[ "$(grep -c -x "failed [0-9]*: 42X05" "$KIT_DIR/fails.out")" -eq "$FAILS" ] ||
  fail "not $FAILS failures with SQLSTATE 42X05: $(cat "$KIT_DIR/fails.out")"
line=$(kit_wait_line "$KIT_DIR/relay.log" "${CONN_RE}.*; closed by the requester$" 30) ||
  fail "the relay did not tell of the session's end"
ended=$(date +%s.%N)
read -r up_segs up_bytes down_segs down_bytes < <(sed -n -E \
  's/^.*: requester to server ([0-9]+) segments [^,]*, ([0-9]+) bytes, .*; server to requester ([0-9]+) segments [^,]*, ([0-9]+) bytes, .*$/\1 \2 \3 \4/p' <<<"$line")
[ -n "${down_bytes:-}" ] || fail "an ended line of another form: $line"
grep -q "continued" <<<"$line" && fail "the session continued a DSS, which makes segments no count of DSSs: $line"

# Every counter in the scrapes after that line has its final value:
# they count before the line is written.
for ((i = 0; i < 200; i++)); do
  last=$(prom 'timestamp(qelhost_relay_connections_open)')
  [ -n "$last" ] && python3 -c 'import sys; sys.exit(float(sys.argv[1]) <= float(sys.argv[2]))' "$last" "$ended" && break
  sleep 0.1
done
python3 -c 'import sys; sys.exit(float(sys.argv[1]) <= float(sys.argv[2]))' "${last:-0}" "$ended" ||
  fail "Prometheus scraped nothing after the session ended (its last scrape at ${last:-never}, the end at $ended)"

# What Derby's client (10.14) sends for the session, as the relay's trace
# shows it: the four commands of the connect; the create table as an
# EXCSQLIMM chained with the RDBCMM of autocommit; the insert prepared
# once (PRPSQLSTT chained with DSCSQLSTT), then each execution an
# EXCSQLSTT chained with an RDBCMM; each failing select a PRPSQLSTT
# chained with an OPNQRY, which the server fails (SQLERRRM and OPNQFLRM),
# with no commit; and a last RDBCMM as the connection closes.
commands=$(LC_ALL=C sort <<EOF
command=ACCRDB 1
command=ACCSEC 1
command=DSCSQLSTT 1
command=EXCSAT 1
command=EXCSQLIMM 1
command=EXCSQLSTT $EXECS
command=OPNQRY $FAILS
command=PRPSQLSTT $((1 + FAILS))
command=RDBCMM $((EXECS + 2))
command=SECCHK 1
EOF
)
requests=$(awk '{ n += $2 } END { print n }' <<<"$commands")
expect "requests by command" 'qelhost_relay_requests_total' "$commands"
# Every request answered and timed.
expect "timed requests" 'qelhost_relay_request_duration_seconds_count' "$commands"
expect "histogram +Inf buckets" 'sum without (le) (qelhost_relay_request_duration_seconds_bucket{le="+Inf"})' "$commands"
# Every request DSS counted under its command; no DSS continued, so the
# DSSs each way are the segments of the relay's line.
expect "request DSSs" 'sum(qelhost_relay_dss_total{direction="to_server",type=~"request|request-noreply"})' "$requests"
expect "DSSs to the server" 'sum(qelhost_relay_dss_total{direction="to_server"})' "$up_segs"
expect "DSSs to the requester" 'sum(qelhost_relay_dss_total{direction="to_requester"})' "$down_segs"
expect "SQL failures" 'qelhost_relay_sql_failures_total' "class=42 $FAILS"
expect "failed prepares" 'qelhost_relay_replies_total{message=~"SQLERRRM|OPNQFLRM"}' "message=OPNQFLRM $FAILS
message=SQLERRRM $FAILS"
expect "bytes" 'qelhost_relay_bytes_total' "direction=to_requester $down_bytes
direction=to_server $up_bytes"
expect "connections" 'qelhost_relay_connections_ended_total{end="requester"} or qelhost_relay_connections_open' "0
end=requester 1"
expect "the server" 'qelhost_relay_server_up' "server=127.0.0.1:$DERBY_PORT 1"
[ "$(prom 'qelhost_relay_server_checks_total')" != "server=127.0.0.1:$DERBY_PORT 0" ] || fail "the server was never checked"
code=$(http /healthz "$KIT_DIR/healthz.txt")
[ "$code" = 200 ] && [ "$(cat "$KIT_DIR/healthz.txt")" = ok ] || fail "/healthz: $code $(head -c 100 "$KIT_DIR/healthz.txt")"
scrape_ok "$KIT_DIR/session.prom"
p99=$(prom 'histogram_quantile(0.99, sum by (le) (qelhost_relay_request_duration_seconds_bucket{command="EXCSQLSTT"})) * 1000')
note "session: $(tail -n 1 "$KIT_DIR/fails.out"), $EXECS prepared executions; $requests requests: $(tr '\n' ' ' <<<"$commands" | sed -E 's/command=//g; s/ $//')"
note "to the server $up_bytes bytes in $up_segs DSSs, to the requester $down_bytes bytes in $down_segs DSSs, as the relay's line; sql_failures_total{class=\"42\"} $FAILS; EXCSQLSTT p99 about $(printf "%.2f" "$p99") ms (the histogram's estimate)"
note "Prometheus's first scrape past the session's end $(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) - float(sys.argv[2])))' "$last" "$ended") s after it; /healthz 200 ok; promtool check metrics: clean ($(wc -l <"$KIT_DIR/session.prom") lines)"

# An ij session through a relay of its own, and its scrape in full.
metrics_relay ijrelay
{
  echo "connect 'jdbc:derby://127.0.0.1:$RELAY_PORT/mdb;user=ij;password=pw';"
  echo "values 6 * 7;"
  echo "select * from sys.no_such_table_here;"
  echo "disconnect;"
  echo "exit;"
} >"$KIT_DIR/ij.sql"
ij_run "$KIT_DIR/ij.sql" "$KIT_DIR/ij.out" || fail "ij through the relay: $(cat "$KIT_DIR/ij.out.err")"
grep -q -x -E " *42 *" "$KIT_DIR/ij.out" && grep -q "^ERROR 42X05: " "$KIT_DIR/ij.out" ||
  fail "ij's session: $(cat "$KIT_DIR/ij.out")"
kit_wait_line "$KIT_DIR/ijrelay.log" "${CONN_RE}.*; closed by the requester$" 30 >/dev/null ||
  fail "the relay did not tell of ij's end"
scrape_ok "$KIT_DIR/ij.prom"
grep -q -x 'qelhost_relay_sql_failures_total{class="42"} 1' "$KIT_DIR/ij.prom" ||
  fail "ij's failure is not counted: $(grep sql_failures "$KIT_DIR/ij.prom")"
note "the relay's /metrics after an ij session (connect, values 6 * 7, a select from a table that does not exist, disconnect), $(wc -l <"$KIT_DIR/ij.prom") lines:"
sed "s/^/  /" "$KIT_DIR/ij.prom"
relay_stop ijrelay
RELAY_PID=$session_relay
relay_stop relay
note "ok"
