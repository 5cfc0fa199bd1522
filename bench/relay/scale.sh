#!/usr/bin/env bash
# The relay's cost per connection at scale, side by side with haproxy's,
# both in front of the same raw DRDA server (excsat_server.c: one thread,
# epoll, a reply DSS to each DSS) and driven by one requester program
# (scale_client.c: every connection from one thread under one poll).  For
# each gateway in turn:
#
#   idle     N connections (1000, then 10,000) each after one EXCSAT
#            exchange, held: the gateway's resident memory (VmRSS) and
#            threads with them against before, over N
#   after    the gateway's VmRSS once the 10,000 have come and gone,
#            against the start
#   active   16 connections exchanging one after another for a while,
#            with 10,000 idle ones held (1000 when 10,000 could not be
#            held) and with none: exchanges a second and p50
#   churn    32 loops of connect, EXCSAT, reply, close for a while:
#            connections a second, the median of 3 runs
#
#   bash bench/relay/scale.sh [--write] QELHOST...   each QELHOST (a built
#        qelhost: the 64-bit and the 32-bit build, a build of another
#        tree) and haproxy; --write puts the table into
#        bench/relay/RESULTS.md (its section "Connections at scale")
#   bash bench/relay/scale.sh --smoke QELHOST        50 and 200 connections
#        and a second of each load; writes nothing outside its work folder
#
# The 10,000 need about 20,100 descriptors in the gateway: the script
# raises its descriptor limits (hard too, with CAP_SYS_RESOURCE) to 65536;
# when it cannot, it says so and measures the largest count that fits in
# place of the one skipped.  A step whose
# connections do not all succeed prints how many did and goes on; in
# --smoke any failure fails the run.  Figures never fail a run.
# Everything listens on 127.0.0.1 and is stopped when the script ends.
# SCALE_SECONDS (5) is each load's measured time; SCALE_COUNTS (1000,10000)
# the idle counts.
set -uo pipefail
cd "$(dirname "$0")/../.."

mode=full write=0
case "${1:-}" in
  --smoke) mode=smoke; shift ;;
  --write) write=1; shift ;;
esac
[ $# -ge 1 ] || { echo "usage: bash bench/relay/scale.sh [--smoke | --write] QELHOST..." >&2; exit 2; }
if [ "$mode" = smoke ]; then
  counts=50,200 seconds=1 churn_runs=1 settle_s=0.5
else
  counts=${SCALE_COUNTS:-1000,10000} seconds=${SCALE_SECONDS:-5} churn_runs=3 settle_s=2
fi
IFS=, read -r -a counts <<<"$counts"

name=relayscale skipped=
fail() { echo "$name: FAILED: $*" >&2; exit 1; }
note() { echo "$name: $*"; }
for tool in cc haproxy ss; do
  command -v "$tool" >/dev/null || fail "no $tool on PATH (scripts/install-deps.sh installs it)"
done
for q in "$@"; do [ -x "$q" ] || fail "no $q"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-scale.XXXXXX") || fail "no temporary folder"
groups=()
cleanup() {
  local rc=$? g i
  trap - EXIT INT TERM
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for g in "${groups[@]}"; do
    for ((i = 0; i < 50; i++)); do
      kill -0 -- "-$g" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$g" 2>/dev/null
  done
  if [ "$rc" -ne 0 ]; then
    for f in "$work"/*.log; do
      [ -f "$f" ] && { echo "---- $(basename "$f") (last lines)" >&2; tail -n 8 "$f" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Descriptors: 2 a relayed connection in the gateway, 1 in the client and
# the server each.
want_fds=65536
ulimit -Hn "$want_fds" 2>/dev/null
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null
fd_limit=$(ulimit -Sn)
note "descriptor limit $fd_limit"
# A count the gateway has not the descriptors for is skipped, and the
# largest that fits (in hundreds) is measured in its place.
fits=()
for n in "${counts[@]}"; do
  if ((2 * n + 100 <= fd_limit)); then
    fits+=("$n")
  else
    m=$(((fd_limit - 100) / 2 / 100 * 100))
    note "$n idle connections skipped: they need $((2 * n + 100)) descriptors in the gateway, the limit is $fd_limit (raising it needs CAP_SYS_RESOURCE); $m in their place"
    skipped="$n skipped (they need $((2 * n + 100)) descriptors, the limit is $fd_limit): $m in their place"
    fits+=("$m")
  fi
done
counts=("${fits[@]}")
haproxy_maxconn=$(((fd_limit - 100) / 2))
((haproxy_maxconn > 30000)) && haproxy_maxconn=30000

cflags=(-O2 -Wall -Wextra -Werror)
for prog in excsat_server scale_client; do
  cc "${cflags[@]}" -o "$work/$prog" "bench/relay/$prog.c" >"$work/cc.log" 2>&1 || fail "cc $prog: $(cat "$work/cc.log")"
done

# start NAME CMD...: CMD in a process group of its own under a time limit,
# its output in NAME.log; the pid of CMD itself (whose /proc is read) in
# CHILD.
start() {
  local name=$1 i
  shift
  setsid timeout -k 5 3600 "$@" >"$work/$name.log" 2>&1 </dev/null &
  LEADER=$!
  groups+=("$LEADER")
  for ((i = 0; i < 50; i++)); do
    CHILD=$(ps -o pid= --ppid "$LEADER" | head -1 | tr -d ' ')
    [ -n "$CHILD" ] && return 0
    sleep 0.1
  done
  fail "$name did not start"
}

# stop LEADER: its group ended.
stop() {
  local i
  kill -TERM -- "-$1" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# wait_line FILE REGEX SECONDS: the first line of FILE matching REGEX.
wait_line() {
  local i line
  for ((i = 0; i < $3 * 10; i++)); do
    line=$(grep -E -m1 -- "$2" "$1" 2>/dev/null) && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

start server "$work/excsat_server" 0
server_pid=$CHILD
line=$(wait_line "$work/server.log" "^excsat_server: 127\.0\.0\.1 port [0-9]+$" 10) || fail "the server does not listen"
server_port=${line##* }
note "excsat_server on port $server_port"

kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# settle PID FDS: until PID holds FDS descriptors or fewer (60 s at most),
# then a moment more (2 s, 0.5 in the smoke) for what it frees after.
settle() {
  local i
  for ((i = 0; i < 600; i++)); do
    (($(fds "$1") <= $2)) && break
    sleep 0.1
  done
  sleep "$settle_s"
}

# client MODE ARGS...: the requester, bounded in time; its line on stdout.
client() {
  timeout -k 5 600 "$work/scale_client" "$@"
}

# hold_start PORT N: N connections held in the background; waits until
# they are (or failed), their line in HELD.
hold_start() {
  rm -f "$work/release"
  setsid timeout -k 5 900 "$work/scale_client" hold "$1" "$2" "$work/release" >"$work/hold.out" 2>&1 &
  HOLD=$!
  groups+=("$HOLD")
  HELD=$(wait_line "$work/hold.out" "^held " 600) || HELD="the hold did not end: $(tail -n 2 "$work/hold.out")"
}

hold_end() {
  touch "$work/release"
  wait "$HOLD" 2>/dev/null
}

median() { tr ' ' '\n' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

smoke_failed=0
# measure LABEL PID PORT: every step against one gateway; its figures in
# a row of ROWS.
declare -A R
measure() {
  local label=$1 pid=$2 port=$3 n fds0 rss0 thr0 rss thr out biggest=0 line runs
  # A warm-up: what the gateway sets up on its first connections is in
  # the start.
  client hold "$port" 10 /dev/null >/dev/null 2>&1
  settle "$pid" 1000000
  fds0=$(fds "$pid") rss0=$(kb "$pid" VmRSS) thr0=$(kb "$pid" Threads)
  R[$label,start]="$rss0 kB, $thr0 threads"
  note "$label (pid $pid): $fds0 descriptors, $thr0 threads, $rss0 kB resident at the start"
  for n in "${counts[@]}"; do
    hold_start "$port" "$n"
    sleep 1
    rss=$(kb "$pid" VmRSS) thr=$(kb "$pid" Threads)
    note "$label: $HELD; $thr threads, $rss kB resident"
    if [[ "$HELD" =~ ^held\ ([0-9]+)\ of\ ([0-9]+) ]] && ((BASH_REMATCH[1] > 0)); then
      local got=${BASH_REMATCH[1]}
      R[$label,idle$n]=$(awk -v r="$rss" -v r0="$rss0" -v t="$thr" -v t0="$thr0" -v g="$got" -v n="$n" \
        'BEGIN { printf "%.1f kB, %.2f threads%s", (r - r0) / g, (t - t0) / g, g < n ? sprintf(" (%d of %d held)", g, n) : "" }')
      ((got == n)) && biggest=$n
    else
      R[$label,idle$n]="none held"
    fi
    [[ "$HELD" == "held $n of $n in "* ]] || smoke_failed=1
    if ((n == ${counts[-1]})) && ((biggest == n)); then
      out=$(client active "$port" 16 "$seconds") || smoke_failed=1
      R[$label,held]="$n held: ${out#active: }"
      note "$label: 16 active with $n held: $out"
    fi
    hold_end
    settle "$pid" "$fds0"
  done
  rss=$(kb "$pid" VmRSS)
  R[$label,after]="$rss kB ($((rss - rss0)) kB over the start), $(kb "$pid" Threads) threads, $(fds "$pid") descriptors"
  note "$label: after the idle connections: ${R[$label,after]}"
  if [ -z "${R[$label,held]:-}" ] && ((biggest > 0)); then
    hold_start "$port" "$biggest"
    out=$(client active "$port" 16 "$seconds") || smoke_failed=1
    R[$label,held]="$biggest held: ${out#active: }"
    note "$label: 16 active with $biggest held: $out"
    hold_end
    settle "$pid" "$fds0"
  fi
  out=$(client active "$port" 16 "$seconds") || smoke_failed=1
  R[$label,none]=${out#active: }
  note "$label: 16 active with none held: $out"
  runs=() churn_failed=0
  for ((i = 0; i < churn_runs; i++)); do
    out=$(client churn "$port" 32 "$seconds") || smoke_failed=1
    note "$label: $out"
    runs+=("$(sed -E 's/^.* s, ([0-9]+) a second, .*$/\1/' <<<"$out")")
    f=$(sed -n -E 's/^.* ([0-9]+) failed$/\1/p' <<<"$out")
    churn_failed=$((churn_failed + ${f:-0}))
    settle "$pid" "$fds0"
  done
  R[$label,churn]="$(echo "${runs[*]}" | median) a second (runs: ${runs[*]}); $churn_failed failed"
  R[$label,rss_end]=$(kb "$pid" VmRSS)
}

labels=()
for q in "$@"; do
  # The ELF header's class byte: 1 for 32-bit.
  bits=$([ "$(od -An -tx1 -j4 -N1 "$q" | tr -d ' ')" = 01 ] && echo 32 || echo 64)
  label="relay $bits-bit ($q)"
  labels+=("$label")
  start "relay$bits" "$q" relay --max-connections 12000 0 127.0.0.1 "$server_port"
  relay_leader=$LEADER relay_pid=$CHILD
  line=$(wait_line "$work/relay$bits.log" " workers in QSckAccpt on port [0-9]+," 30) ||
    fail "the relay did not start: $(tail -n 3 "$work/relay$bits.log")"
  port=$(sed -E 's/^.* on port ([0-9]+),.*$/\1/' <<<"$line")
  measure "$label" "$relay_pid" "$port"
  stop "$relay_leader"
done

hport=$((20000 + RANDOM % 12000))
sed -e "s/@LISTEN_PORT@/$hport/" -e "s/@SERVER_PORT@/$server_port/" -e "s/@MAXCONN@/$haproxy_maxconn/" bench/relay/haproxy-scale.cfg >"$work/haproxy.cfg"
start haproxy haproxy -db -f "$work/haproxy.cfg"
haproxy_leader=$LEADER haproxy_pid=$CHILD
for ((i = 0; i < 100; i++)); do
  ss -Hltn "sport = :$hport" | grep -q . && break
  sleep 0.1
done
ss -Hltn "sport = :$hport" | grep -q . || fail "haproxy does not listen on $hport: $(tail -n 3 "$work/haproxy.log")"
hap=$(haproxy -v | head -1 | sed -E 's/ - https?:.*$//')
label="haproxy"
labels+=("$label")
measure "$label" "$haproxy_pid" "$hport"
stop "$haproxy_leader"

if [ "$mode" = smoke ]; then
  ((smoke_failed == 0)) || fail "a step's connections did not all succeed"
  note "smoke: every step held and exchanged every connection"
  exit 0
fi

table() {
  local l
  printf '| |'; for l in "${labels[@]}"; do printf ' %s |' "$l"; done; echo
  printf '|---|'; for l in "${labels[@]}"; do printf -- '---|'; done; echo
  row() {
    local key=$1 title=$2
    printf '| %s |' "$title"
    for l in "${labels[@]}"; do printf ' %s |' "${R[$l,$key]:-}"; done
    echo
  }
  row start "at the start (after 10 connections came and went)"
  for n in "${counts[@]}"; do row "idle$n" "per idle connection, $n held"; done
  row after "after the ${counts[-1]} came and went"
  row none "16 active, none held"
  row held "16 active, idle ones held"
  row churn "churn, 32 loops (median of $churn_runs)"
}

{
  echo
  echo "## Connections at scale"
  echo
  echo "Written by \`bash bench/relay/scale.sh --write $*\` (this section is replaced by the next such run)."
  echo
  echo "Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) cores, kernel $(uname -r); $(date -u '+%Y-%m-%d %H:%M') UTC."
  echo "Relay: \`qelhost relay --max-connections 12000 PORT 127.0.0.1 SERVER_PORT\`, the builds named (host/ was at $(git log -1 --format='commit %h' -- host/ 2>/dev/null) when they ran)."
  echo "Reference: $hap, \`bench/relay/haproxy-scale.cfg\` (\`mode tcp\`, maxconn $haproxy_maxconn, its own threads)."
  echo "Descriptor limit: $fd_limit${skipped:+; $skipped}."
  echo "Server: \`bench/relay/excsat_server.c\`; requester: \`bench/relay/scale_client.c\` (one thread, poll)."
  echo
  table
  echo
  echo "Per idle connection: (VmRSS with N held - VmRSS at the start) / N, and (threads with N - threads"
  echo "at the start) / N, from /proc/PID/status 1 s after the last of the N had its EXCSAT answered."
  echo "Active: 16 connections each sending an EXCSAT as soon as the last was answered, for $seconds s;"
  echo "exchanges a second over all 16, and the p50 and p99 of one exchange's time. Churn: 32 loops,"
  echo "each a connect, an EXCSAT, its reply and a close, for $seconds s. The gateway, server and"
  echo "requester share the machine's cores."
} >"$work/section.md"
cat "$work/section.md"
if [ "$write" = 1 ]; then
  out=bench/relay/RESULTS.md
  { sed '/^## Connections at scale$/,$d' "$out" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; cat "$work/section.md"; } >"$work/results.md" && cp "$work/results.md" "$out"
  note "wrote the section into $out"
fi
