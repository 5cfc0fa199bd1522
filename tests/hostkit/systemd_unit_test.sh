#!/usr/bin/env bash
# The relay's systemd unit template and its sample configuration, as
# `cmake --install` puts them: once as the package has them (prefix /usr,
# into a DESTDIR) and once under a prefix of the test's own.
# * systemd-analyze verify passes on both units without a line of output:
#   an unknown or misspelt directive is only a warning, with status 0.
#   Verify looks for the programs the unit runs; the package's unit names
#   /usr/bin/qelhost, so that copy is verified with its ExecStart pointed
#   at the qelhost in the DESTDIR; the other one is verified as it lies.
# * The socket unit template verifies too, and listens on IPv4; the
#   service is told of a hand-over's new main process (Type=notify).
# * systemd-analyze security --offline: the unit's hardening stays.
# * The unit's own ExecStart, for an instance whose file is the sample
#   (its port 0), starts the relay; SIGHUP (what ExecReload sends) reloads
#   it and SIGTERM stops it with status 0.  The sample's commented
#   defaults, all taken in, change nothing the relay reports.
# It exits 77 (skipped) where systemd-analyze is missing or cannot verify
# even a trivial unit here.
# usage: systemd_unit_test.sh BUILD_DIR
# environment: CMAKE SYSTEMD_ANALYZE
set -euo pipefail
build=$1
cmake=${CMAKE:-cmake}
analyze=${SYSTEMD_ANALYZE:-systemd-analyze}
unit_name=qelhost-relay@.service
skip() { echo "systemd unit: skipped: $*"; exit 77; }
fail() { echo "systemd unit: $*"; exit 1; }
work=$(mktemp -d /tmp/qelsock-systemd.XXXXXX)
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill -KILL "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

command -v "$analyze" >/dev/null || skip "no $analyze (bash scripts/install-deps.sh installs systemd)"
mkdir "$work/probe"
printf '[Service]\nExecStart=/bin/sh -c :\n' >"$work/probe/probe.service"
"$analyze" verify "$work/probe/probe.service" >"$work/probe.log" 2>&1 ||
  skip "$analyze verify fails on a trivial unit here: $(head -3 "$work/probe.log")"

# verify_clean UNIT: no error and no warning either.
verify_clean() {
  local rc=0
  "$analyze" verify "$1" >"$work/verify.log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] && [ ! -s "$work/verify.log" ] ||
    { cat "$work/verify.log"; fail "systemd-analyze verify $1: status $rc, the lines above"; }
}

# The package's layout.
root=$work/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$work/install-root.log" 2>&1 ||
  { cat "$work/install-root.log"; fail "install into a DESTDIR failed"; }
unit=$root/usr/lib/systemd/system/$unit_name
[ -f "$unit" ] || fail "no /usr/lib/systemd/system/$unit_name"
[ "$(grep -c '^ExecStart=' "$unit")" -eq 1 ] || fail "not one ExecStart= line in the unit"
read -r -a execstart <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
[ -x "$root${execstart[0]}" ] || fail "ExecStart runs ${execstart[0]}, which the installation does not hold"
[ "${execstart[1]:-}" = relay ] && [ "${execstart[2]:-}" = --config ] || fail "ExecStart is not 'relay --config': ${execstart[*]}"
[ -f "$root$(dirname "${execstart[3]}")/example.conf.sample" ] ||
  fail "no example.conf.sample beside the instances' files (${execstart[3]})"
mkdir "$work/units"
sed -E "s#^(ExecStart|ExecReload)=${execstart[0]} #\1=$root${execstart[0]} #" "$unit" >"$work/units/$unit_name"
grep -qF "ExecStart=$root${execstart[0]} " "$work/units/$unit_name" || fail "could not point ExecStart at $root${execstart[0]}"
verify_clean "$work/units/$unit_name"
# The socket unit beside it: verified with the service it starts, and
# listening on an IPv4 address, as the relay requires of a listener given.
socket_unit=$root/usr/lib/systemd/system/qelhost-relay@.socket
[ -f "$socket_unit" ] || fail "no /usr/lib/systemd/system/qelhost-relay@.socket"
cp "$socket_unit" "$work/units/" && verify_clean "$work/units/qelhost-relay@.socket"
grep -qE '^ListenStream=[0-9]+(\.[0-9]+){3}:[0-9]+$' "$socket_unit" ||
  fail "the socket unit's ListenStream= is not an IPv4 address with a port"
grep -qx 'Type=notify' "$unit" || fail "the service is not Type=notify, which the hand-over needs"

# A prefix of the test's own: the unit names the copy there, as it lies.
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install-prefix.log" 2>&1 ||
  { cat "$work/install-prefix.log"; fail "install into $prefix failed"; }
unit=$prefix/lib/systemd/system/$unit_name
[ -f "$unit" ] || fail "no lib/systemd/system/$unit_name under the prefix"
verify_clean "$unit"

if "$analyze" security --help 2>&1 | grep -q -- '--offline'; then
  # 10 times the exposure systemd-analyze prints: 2.5 and below is "OK".
  "$analyze" security --offline=yes --threshold=25 "$unit" >"$work/security.log" 2>&1 ||
    { grep -E '✗|Overall' "$work/security.log"; fail "the unit's exposure is above 2.5"; }
  security="exposure $(grep -o 'Overall exposure level[^:]*: [0-9.]*' "$work/security.log" | sed 's/.*: //')"
else
  security="not measured (no systemd-analyze security --offline here)"
fi

# The sample names every setting, each once: set, or commented with its
# default (log-file and trace with an example).
sample=$prefix/etc/qelhost/relay/example.conf.sample
for name in listen server workers max-connections handshake-timeout stall-timeout idle-timeout \
            send-timeout connect-timeout drain allow trace log-file log-format no-nodelay \
            check-interval fall rise balance; do
  [ "$(grep -cE "^#?$name = " "$sample")" -eq 1 ] || fail "the sample has not one line for $name"
done

# relay_run NAME: the unit's ExecStart for the instance NAME, whose file
# must be in place; SIGHUP, then SIGTERM.  The log in $work/NAME.log.
wait_line() {
  local i
  for ((i = 0; i < 100; i++)); do
    grep -qF -- "$2" "$1" && return 0
    kill -0 "$relay_pid" 2>/dev/null || { cat "$1"; fail "the relay ended before '$2'"; }
    sleep 0.1
  done
  cat "$1"
  fail "no '$2' in the relay's log within 10 s"
}
relay_run() {
  local log=$work/$1.log cmd rc=0
  read -r -a cmd <<<"$(sed -n "s/^ExecStart=//p" "$unit" | sed "s/%i/$1/g")"
  "${cmd[@]}" >"$log" 2>&1 &
  relay_pid=$!
  wait_line "$log" "relay: admits "
  kill -HUP "$relay_pid"
  wait_line "$log" "relay: reloaded: "
  kill -TERM "$relay_pid"
  wait "$relay_pid" || rc=$?
  relay_pid=""
  [ "$rc" -eq 0 ] || { cat "$log"; fail "the relay of instance $1 exited with status $rc after SIGTERM"; }
}
confdir=$prefix/etc/qelhost/relay
[ "$(grep -c '^listen = ' "$sample")" -eq 1 ] || fail "no one 'listen = ' line in the sample"
sed 's/^listen = .*/listen = 0/' "$sample" >"$confdir/sample.conf"
relay_run sample
sed -E 's/^#([a-z-]+ = )/\1/; /^(log-file|trace|metrics|admin-socket) = /d' "$confdir/sample.conf" >"$confdir/defaults.conf"
[ "$(grep -cE '^[a-z-]+ = ' "$confdir/defaults.conf")" -eq 19 ] ||
  fail "not 19 settings in the sample with its defaults taken in"
relay_run defaults
# What the relay reports, without times, ports and the file's name.
reported() { sed -E 's/^[^ ]+ //; s/port [0-9]+,/port P,/; s/settings from .*/settings from FILE/' "$work/$1.log"; }
diff <(reported sample) <(reported defaults) >"$work/defaults.diff" ||
  { cat "$work/defaults.diff"; fail "the sample's commented defaults are not the relay's defaults (lines above)"; }
# The unit's TimeoutStopSec= allows for a drain of 10 s.
grep -q 'waiting up to 10 s' "$work/defaults.log" ||
  { cat "$work/defaults.log"; fail "the default drain is not the 10 s the unit's TimeoutStopSec= allows for"; }

# The unit's reload checks the file before it signals: its first
# ExecReload= passes the sample and stops a file with a bad line, naming
# the line, so that the second (the SIGHUP) is not run.
[ "$(grep -c '^ExecReload=' "$unit")" -eq 2 ] || fail "not two ExecReload= lines in the unit"
read -r -a check <<<"$(sed -n 's/^ExecReload=//p' "$unit" | head -1 | sed "s/%i/sample/g")"
[ "${check[1]:-} ${check[2]:-}" = "relay --check" ] || fail "the first ExecReload is not 'relay --check': ${check[*]}"
sed -n 's/^ExecReload=//p' "$unit" | sed -n 2p | grep -qF 'kill -HUP $MAINPID' || fail "the second ExecReload sends no SIGHUP"
out=$("${check[@]}" 2>&1) || fail "the unit's check refuses the sample: $out"
[ "$out" = "configuration is valid" ] || fail "the unit's check printed '$out'"
printf 'max-connections = lots\n' >>"$confdir/sample.conf"
rc=0
out=$("${check[@]}" 2>&1) || rc=$?
[ "$rc" -eq 2 ] && [[ "$out" == *"sample.conf:$(wc -l <"$confdir/sample.conf"): --max-connections 'lots'"* ]] ||
  fail "the unit's check let a bad line by (status $rc): $out"

echo "systemd unit: verified as packaged and as installed; $security; the sample ran, reloaded and stopped; the reload's check passed it and stopped a bad line"
