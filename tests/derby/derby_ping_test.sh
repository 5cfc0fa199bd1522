#!/usr/bin/env bash
# The sample host's ping against a Derby network server: the reply is an
# EXCSATRD in a well-formed DSS, the server names itself as Derby's start
# line does, and a raw exchange of the same request, read here byte by
# byte, gets a reply of the same length and header.  Once the server has
# stopped, ping fails with the module's texts.
#
#   derby_ping_test.sh QELHOST
#
# QEL_DERBY_WRAP, when set, is a command (split at blanks) that runs the
# sample host, a memory checker for example; it must end with status 0
# wherever the sample host does.
set -uo pipefail
. "$(dirname "$0")/derby_kit.sh"
[ $# -eq 1 ] || { echo "usage: derby_ping_test.sh QELHOST" >&2; exit 2; }
read -r -a QELHOST <<<"${QEL_DERBY_WRAP:-}"
QELHOST+=("$1")

kit_begin derby.ping
derby_start

out=$KIT_DIR/ping.txt
timeout -k 5 60 "${QELHOST[@]}" ping 127.0.0.1 "$DERBY_PORT" >"$out" 2>&1 || fail "ping: $(cat "$out")"
cat "$out"
reply=$(sed -n -E "s/^ping: 127\.0\.0\.1 port $DERBY_PORT answered EXCSATRD \(([0-9]+) bytes\) in [0-9.]+ ms$/\1/p" "$out")
[ -n "$reply" ] || fail "no EXCSATRD line"
grep -q -x -F "  server class name: $DERBY_PRODUCT" "$out" ||
  fail "not the class name \"$DERBY_PRODUCT\" of Derby's start line"
grep -q -E "^  release level: +[A-Z]{3}[0-9]+/" "$out" &&
  grep -q -F "/$DERBY_VERSION" <(grep -E "^  release level:" "$out") ||
  fail "not the release \"$DERBY_VERSION\" of Derby's start line"

# The same request by hand, its reply read here.
exec 3<>"/dev/tcp/127.0.0.1/$DERBY_PORT" || fail "no connection to the server"
raw_excsat 3
head6=($(raw_read 3 6))
[ ${#head6[@]} -eq 6 ] || fail "the raw reply's DSS header: ${head6[*]:-nothing}"
len=$((16#${head6[0]}${head6[1]}))
rest=($(raw_read 3 $((len - 6))))
exec 3<&-
[ ${#rest[@]} -eq $((len - 6)) ] || fail "a raw reply of $len bytes came short: ${#rest[@]} after the header"
fmt=$((16#${head6[3]}))
[ "${head6[2]}" = d0 ] && (((fmt & 0x0f) == 2)) && [ "${head6[4]}${head6[5]}" = 0001 ] ||
  fail "not a reply DSS for correlation id 1: ${head6[*]}"
[ "${rest[2]}${rest[3]}" = 1443 ] || fail "the raw reply holds code point ${rest[2]}${rest[3]}, not EXCSATRD"
cmdlen=$((16#${rest[0]}${rest[1]}))
((cmdlen == len - 6)) || fail "an EXCSATRD of $cmdlen bytes in a DSS of $len"
# Ping's request differs only in its name and external name, which the
# reply does not echo: the replies are as long.
[ "$len" -eq "$reply" ] || fail "a raw reply of $len bytes, ping decoded one of $reply"
note "raw EXCSAT: reply DSS ${head6[*]} with EXCSATRD of $cmdlen bytes, as ping saw"

derby_stop
timeout -k 5 60 "${QELHOST[@]}" ping 127.0.0.1 "$DERBY_PORT" >"$out" 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "ping of a stopped server ended with $rc: $(cat "$out")"
grep -q -E "^qelhost: QSckCnnct to 127\.0\.0\.1 port $DERBY_PORT failed \(result -950\):$" "$out" &&
  [ "$(grep -c -E '^.+$' "$out")" -eq 3 ] && grep -q -E "^  [A-Za-z]" "$out" ||
  fail "ping of a stopped server: $(cat "$out")"
note "stopped server: $(tr '\n' '|' <"$out")"
note "ok"
