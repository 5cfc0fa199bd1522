#!/usr/bin/env bash
# What Derby's ij prints when it connects to a relay that refuses it: the
# refusal's text must be the first error ij shows (the one an
# application's getMessage() returns), and the connection must not
# merely have run dry ("Insufficient data while reading from the network").
#
#   bash tests/derby/refusal_ij.sh PORT TEXT [SQLSTATE]
#
# Connects ij (Derby's network client) to 127.0.0.1 at PORT, where the
# relay, or a test's peer, is to refuse it, and checks that the first
# ERROR line ij printed is
#
#   ERROR S: DERBY SQL error: ERRORCODE: 40000, SQLSTATE: S, SQLERRMC: TEXT
#
# with S the SQLSTATE given (08004 for the connection limit, 08001 for a
# server that cannot be reached), or either of class 08 when none is.
# TEXT is the whole message text, compared as it is (no pattern).  Exit
# status 0 when it was, 1 otherwise, with what ij printed (2: a usage
# error).  Needs Derby's client and ij (see derby_kit.sh); starts no
# server.
set -uo pipefail
. "$(dirname "$0")/derby_kit.sh"

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: refusal_ij.sh PORT TEXT [SQLSTATE]" >&2
  exit 2
fi
port=$1 text=$2 state=${3:-}
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "refusal_ij: not a port: $port" >&2
  exit 2
fi
if [ -n "$state" ] && ! [[ $state =~ ^[0-9A-Z]{5}$ ]]; then
  echo "refusal_ij: not an SQLSTATE: $state" >&2
  exit 2
fi

kit_begin refusal_ij
printf "connect 'jdbc:derby://127.0.0.1:%s/db;user=u;password=p';\n" "$port" >"$KIT_DIR/connect.sql"
ij_run "$KIT_DIR/connect.sql" "$KIT_DIR/ij.out" ||
  fail "ij ended with status $?: $(cat "$KIT_DIR/ij.out.err")"
printed=$(grep -E '^(ij> )*ERROR ' "$KIT_DIR/ij.out")

# The first ERROR line, whose message text must be TEXT, compared as a
# string (ENVIRON: awk -v would take backslashes in it for escapes).
line=$(REFUSAL_TEXT=$text REFUSAL_STATE=$state awk '
  /^(ij> )*ERROR / {
    sub(/^(ij> )+/, "")
    s = substr($0, 7, 5)
    want = "ERROR " s ": DERBY SQL error: ERRORCODE: 40000, SQLSTATE: " s ", SQLERRMC: "
    want = want ENVIRON["REFUSAL_TEXT"]
    if ($0 == want && s ~ /^08[0-9A-Z]+$/ &&
        (ENVIRON["REFUSAL_STATE"] == "" || s == ENVIRON["REFUSAL_STATE"])) print
    exit
  }' "$KIT_DIR/ij.out")
grep -q "Insufficient data" "$KIT_DIR/ij.out" &&
  fail "ij saw the connection run dry instead of a refusal: $printed"
[ -n "$line" ] ||
  fail "ij did not print the refusal \"$text\"${state:+ with SQLSTATE $state} first; it printed: ${printed:-nothing}"
note "ij printed: $(tr '\n' '|' <<<"$printed" | sed 's/|$//')"
