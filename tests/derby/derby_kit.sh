# The tests' own DRDA server: an Apache Derby network server on 127.0.0.1
# at a free port, with a data folder of the test's own, stopped when the
# test ends whatever its outcome.  Sourced by the test scripts; every wait
# is bounded, and the server cannot outlive its time limit even when the
# test itself is killed.
#
#   kit_begin NAME        work folder, exit trap, Derby present or fail
#   derby_start           server up and answering; sets DERBY_PORT and
#                         DERBY_PRODUCT, DERBY_VERSION (from its own start line)
#   derby_stop            its own orderly stop
#   kit_background NAME CMD...   a command in a process group of its own,
#                         its output in $KIT_DIR/NAME.log, killed at the end
#   kit_wait PID          its exit status, once it has ended
#   kit_wait_line FILE REGEX SECONDS [PID]   the first matching line
#   kit_wait_count FILE REGEX COUNT SECONDS  COUNT matching lines
#   ij_start, ij_run SCRIPT OUT   Derby's ij with its network client
#   raw_excsat FD, raw_read FD COUNT   an EXCSAT by hand, bytes as hex
#   fail TEXT             prints and exits 1 (the cleanup runs)

DERBY_JARS=${DERBY_JARS:-/usr/share/java}
DERBY_LIFE=${DERBY_LIFE:-280}   # seconds any process the kit starts may live
KIT_DIR=
KIT_NAME=test
KIT_GROUPS=()

fail() {
  echo "$KIT_NAME: FAILED: $*" >&2
  exit 1
}

note() {
  echo "$KIT_NAME: $*"
}

# Kills every process group the kit started: TERM, then KILL for what is
# left after a bounded wait.
kit_cleanup() {
  local rc=$? g i
  trap - EXIT INT TERM
  for g in "${KIT_GROUPS[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for g in "${KIT_GROUPS[@]}"; do
    for ((i = 0; i < 50; i++)); do
      kill -0 -- "-$g" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$g" 2>/dev/null
  done
  if [ -n "$KIT_DIR" ] && [ -d "$KIT_DIR" ]; then
    if [ "$rc" -ne 0 ]; then
      for f in "$KIT_DIR"/*.log; do
        [ -f "$f" ] || continue
        echo "---- $(basename "$f") (last lines)" >&2
        tail -n 15 "$f" >&2
      done
    fi
    rm -rf "$KIT_DIR"
  fi
  exit "$rc"
}

kit_begin() {
  KIT_NAME=$1
  local jar
  for jar in derbynet derby derbyclient derbytools; do
    [ -r "$DERBY_JARS/$jar.jar" ] ||
      fail "Apache Derby is not installed ($DERBY_JARS/$jar.jar is missing): apt-get install libderby-java derby-tools libderbyclient-java"
  done
  command -v java >/dev/null || fail "no java on PATH (Derby's packages bring one)"
  KIT_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qel-derby.XXXXXX") || fail "no temporary folder"
  trap kit_cleanup EXIT
  trap 'exit 1' INT TERM
}

# kit_background NAME CMD...: runs CMD as the leader of a new process
# group under the kit's time limit; its pid in KIT_PID.
kit_background() {
  local name=$1
  shift
  setsid timeout -k 5 "$DERBY_LIFE" "$@" >"$KIT_DIR/$name.log" 2>&1 </dev/null &
  KIT_PID=$!
  KIT_GROUPS+=("$KIT_PID")
}

# kit_wait_line FILE REGEX SECONDS [PID]: prints the first line of FILE that
# matches REGEX (extended); fails after SECONDS, or at once when PID ends
# without having written it.
kit_wait_line() {
  local file=$1 re=$2 secs=$3 pid=${4:-} line i
  for ((i = 0; i < secs * 10; i++)); do
    line=$(grep -E -m1 -- "$re" "$file" 2>/dev/null) && { echo "$line"; return 0; }
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      line=$(grep -E -m1 -- "$re" "$file" 2>/dev/null) && { echo "$line"; return 0; }
      return 2
    fi
    sleep 0.1
  done
  return 1
}

# A bounded run of Derby's network server control program.
derby_control() {
  timeout -k 5 60 java -jar "$DERBY_JARS/derbynet.jar" "$@"
}

derby_start() {
  local attempt port line rc
  mkdir -p "$KIT_DIR/derby"
  for ((attempt = 1; attempt <= 5; attempt++)); do
    # Below the system's range of ephemeral ports; a port taken meanwhile
    # makes the server fail at once, and the next attempt picks another.
    port=$((20000 + RANDOM % 12000))
    kit_background derby java -Dderby.system.home="$KIT_DIR/derby" \
      -jar "$DERBY_JARS/derbynet.jar" start -h 127.0.0.1 -p "$port" -noSecurityManager
    DERBY_PID=$KIT_PID
    rc=0
    line=$(kit_wait_line "$KIT_DIR/derby.log" "started and ready to accept connections" 120 \
      "$DERBY_PID") || rc=$?
    if [ "$rc" -eq 0 ]; then
      DERBY_PORT=$port
      break
    fi
    [ "$rc" -eq 2 ] && grep -q -E "Address already in use|BindException" "$KIT_DIR/derby.log" &&
      { note "port $port is taken, another"; kit_wait "$DERBY_PID"; continue; }
    fail "the Derby network server did not start (attempt $attempt, port $port)"
  done
  [ -n "${DERBY_PORT:-}" ] || fail "no free port for the Derby network server in 5 attempts"
  # "Apache Derby Network Server - 10.14.2.0 - (1828579) started and ready ..."
  DERBY_PRODUCT=$(sed -n -E 's/^.* : (.*) Network Server - .* started and ready.*$/\1/p' <<<"$line")
  DERBY_VERSION=$(sed -n -E 's/^.* Network Server - (.*) started and ready.*$/\1/p' <<<"$line")
  [ -n "$DERBY_PRODUCT" ] && [ -n "$DERBY_VERSION" ] || fail "an unexpected start line: $line"
  # Its own control protocol answers too.
  derby_control ping -h 127.0.0.1 -p "$DERBY_PORT" >"$KIT_DIR/derby-ping.txt" 2>&1 ||
    fail "the Derby network server does not answer its own ping: $(cat "$KIT_DIR/derby-ping.txt")"
  note "Derby network server \"$DERBY_PRODUCT\" $DERBY_VERSION on 127.0.0.1 port $DERBY_PORT"
}

# Derby's own orderly stop, waited for a bounded time; the exit trap
# kills the server when it is still there.
derby_stop() {
  local i
  derby_control shutdown -h 127.0.0.1 -p "$DERBY_PORT" >/dev/null 2>&1
  for ((i = 0; i < 300; i++)); do
    kill -0 "$DERBY_PID" 2>/dev/null || { kit_wait "$DERBY_PID"; return 0; }
    sleep 0.1
  done
  fail "the Derby network server did not stop within 30 s"
}

# ij_start SCRIPT OUT: Derby's interactive SQL tool with its network
# client, in the background under a time limit, its errors in OUT.err; its
# pid in KIT_PID.  ij_run: the same, waited for; its exit status.
ij_start() {
  setsid timeout -k 5 180 java "${KIT_JAVA_OPTS[@]}" -cp "$DERBY_JARS/derbyclient.jar:$DERBY_JARS/derbytools.jar" \
    org.apache.derby.tools.ij "$1" >"$2" 2>"$2.err" </dev/null &
  KIT_PID=$!
  KIT_GROUPS+=("$KIT_PID")
}

ij_run() {
  local rc=0
  ij_start "$@"
  kit_wait "$KIT_PID" || rc=$?
  return $rc
}

# kit_wait PID: waits for a process the kit started, which the cleanup
# then leaves alone (its number may soon be another's); its exit status.
kit_wait() {
  local rc=0 g kept=()
  wait "$1" || rc=$?
  for g in "${KIT_GROUPS[@]}"; do [ "$g" = "$1" ] || kept+=("$g"); done
  KIT_GROUPS=("${kept[@]}")
  return $rc
}

# kit_wait_count FILE REGEX COUNT SECONDS: until FILE has COUNT lines that
# match REGEX (extended); fails after SECONDS.
kit_wait_count() {
  local file=$1 re=$2 count=$3 secs=$4 i
  for ((i = 0; i < secs * 10; i++)); do
    [ "$(grep -c -E -- "$re" "$file" 2>/dev/null)" -ge "$count" ] && return 0
    sleep 0.1
  done
  return 1
}

# raw_excsat FD: writes to FD a DSS (request, correlation id 1) holding an
# EXCSAT with the manager levels the sample host's ping asks for, and a
# class name: 51 bytes, 6 of DSS header, EXCSAT 45: 4 of header,
# MGRLVLLS 24, SRVCLSNM 17 ("QELHOST/LINUX" in EBCDIC).
raw_excsat() {
  printf '\x00\x33\xd0\x01\x00\x01''\x00\x2d\x10\x41' >&"$1"
  printf '\x00\x18\x14\x04''\x14\x03\x00\x07''\x24\x07\x00\x07''\x14\x74\x00\x05''\x24\x0f\x00\x07''\x14\x40\x00\x07' >&"$1"
  printf '\x00\x11\x11\x47''\xd8\xc5\xd3\xc8\xd6\xe2\xe3\x61\xd3\xc9\xd5\xe4\xe7' >&"$1"
}

# raw_read FD COUNT: up to COUNT bytes from FD, as hex words; fewer when
# FD ends, or after 10 seconds.
raw_read() {
  timeout -k 2 10 head -c "$2" <&"$1" | od -An -v -tx1 | tr -s ' \n' ' '
}

# derby_restart: the server started again on the same port and data
# folder, after it ended (a relay in front of it keeps its address).
derby_restart() {
  kit_background derby2 java -Dderby.system.home="$KIT_DIR/derby" \
    -jar "$DERBY_JARS/derbynet.jar" start -h 127.0.0.1 -p "$DERBY_PORT" -noSecurityManager
  DERBY_PID=$KIT_PID
  kit_wait_line "$KIT_DIR/derby2.log" "started and ready to accept connections" 120 "$DERBY_PID" >/dev/null ||
    fail "the Derby network server did not start again on port $DERBY_PORT"
}

# LOG_RE: the head of every line of the relay's log, up to its message:
# the time, the level and the connection's token ("-" for the relay's
# own lines).
LOG_RE='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z [a-z]+ [-0-9A-F.]+ relay: '
# CONN_RE: the line of a relayed connection that has ended, up to its figures.
CONN_RE="${LOG_RE}conn ended after [0-9.]+ s, from [^:]*: "

# relay_start NAME ARGS...: the sample host's relay in front of the server,
# its output in $KIT_DIR/NAME.log; sets RELAY_PID and RELAY_PORT.
relay_start() {
  local name=$1 line
  shift
  kit_background "$name" "${QELHOST[@]}" relay "$@" 0 127.0.0.1 "$DERBY_PORT"
  RELAY_PID=$KIT_PID
  line=$(kit_wait_line "$KIT_DIR/$name.log" "${LOG_RE}[0-9]+ workers in QSckAccpt on port [0-9]+," 60 "$RELAY_PID") ||
    fail "the relay did not start: $(tail -n 5 "$KIT_DIR/$name.log")"
  RELAY_PORT=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
}

# relay_stop NAME [SIGNAL]: the relay stopped by a signal, its exit status
# 0 and its totals line printed.
relay_stop() {
  local rc=0
  kill "-${2:-TERM}" "$RELAY_PID"
  kit_wait "$RELAY_PID" || rc=$?
  [ "$rc" -eq 0 ] || fail "the relay ended with status $rc: $(tail -n 5 "$KIT_DIR/$1.log")"
  grep -q -E "${LOG_RE}stopped by signal [0-9]+ after " "$KIT_DIR/$1.log" || fail "the relay printed no totals"
}

# java_client ARGS...: the tests' own JDBC requester (RelayClient.java,
# compiled on first use), bounded in time; its output on stdout.
java_client() {
  if [ ! -f "$KIT_DIR/classes/RelayClient.class" ]; then
    mkdir -p "$KIT_DIR/classes"
    timeout -k 5 120 javac -d "$KIT_DIR/classes" "$(dirname "${BASH_SOURCE[0]}")/RelayClient.java" >&2 ||
      fail "javac could not build RelayClient.java (apt-get install default-jdk-headless)"
  fi
  timeout -k 5 240 java "${KIT_JAVA_OPTS[@]}" -cp "$DERBY_JARS/derbyclient.jar:$KIT_DIR/classes" RelayClient "$@"
}

# no_failures LOG: the relay printed no failure of its own.
no_failures() {
  ! grep -q -E "^[^ ]+ error " "$KIT_DIR/$1.log" || fail "the relay reported failures: $(grep -A2 -E "^[^ ]+ error " "$KIT_DIR/$1.log" | head -6)"
}

# same OUT1 OUT2 WHAT: the two runs printed the same.
same() {
  diff "$1" "$2" >"$KIT_DIR/diff.txt" || fail "$3: through the relay differs from direct: $(head -c 800 "$KIT_DIR/diff.txt")"
}

# metrics_port NAME: the port of the metrics of the relay whose log is
# NAME.log, from its line; sets METRICS_PORT.
metrics_port() {
  local line
  line=$(kit_wait_line "$KIT_DIR/$1.log" "${LOG_RE}metrics on http://127\.0\.0\.1:[0-9]+/metrics, health on /healthz$" 20 "$RELAY_PID") ||
    fail "no line for the relay's metrics: $(tail -n 3 "$KIT_DIR/$1.log")"
  METRICS_PORT=$(sed -E 's|^.*metrics on http://127\.0\.0\.1:([0-9]+)/metrics.*$|\1|' <<<"$line")
}

# scrape: the relay's /metrics, into $KIT_DIR/scrape.txt.
scrape() {
  local code
  code=$(curl -s -m 5 -o "$KIT_DIR/scrape.txt" -w '%{http_code}' "http://127.0.0.1:$METRICS_PORT/metrics")
  [ "$code" = 200 ] || fail "/metrics answered $code"
}

# metric SAMPLE: its value in the last scrape, SAMPLE its name and labels
# as the relay writes them; nothing when it is not there.
metric() {
  awk -v k="$1" '$1 == k { print $2 }' "$KIT_DIR/scrape.txt"
}

# expect_metric SAMPLE VALUE WHEN: the last scrape has SAMPLE at VALUE.
expect_metric() {
  [ "$(metric "$1")" = "$2" ] || fail "$3: $1 is \"$(metric "$1")\", not $2"
}
