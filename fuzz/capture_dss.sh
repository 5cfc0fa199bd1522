#!/usr/bin/env bash
# Makes the Derby seeds of the dss fuzz target again: real DRDA sessions,
# each direction of each kept as one seed file in fuzz/corpus/dss.
#
#   bash fuzz/capture_dss.sh
#
# A Derby network server starts on a free loopback port (the tests' kit,
# tests/derby/derby_kit.sh), and a small proxy of this folder
# (capture_proxy.c, built here with cc) stands in front of it on another
# loopback port and keeps the bytes of every connection both ways.  Through
# it run: ij connecting with a throwaway password ("seedpass"), creating,
# inserting, preparing and executing, selecting, rolling back (ij-basic);
# ij with a 40000-byte statement (a continued request) and a select whose
# SQLDARD is longer than 32767 bytes (a continued reply) (ij-continued);
# and the tests' JDBC client (tests/derby/RelayClient.java, password "pw"):
# prepared batch inserts and a select with a parameter (jdbc-rows), a
# BLOB and a CLOB of 33000 bytes as parameters read back, after its own
# 40000-byte statement (jdbc-lobs), and query blocks of 1 MB asked for,
# so that the server continues its QRYDTA DSSs (jdbc-blocks).
#
# A seed is the target's input: one byte that picks the sizes of the
# arrivals (and the direction: 0x80 set is server to requester), then the
# bytes of the direction as they crossed: SESSION.r2s and SESSION.s2r.
# Nothing reaches another address than 127.0.0.1.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/derby/derby_kit.sh"

kit_begin capture_dss
derby_start
cc -O2 -Wall -Wextra -Werror -o "$KIT_DIR/capture_proxy" "$root/fuzz/capture_proxy.c" ||
  fail "cannot build the capturing proxy"
mkdir -p "$KIT_DIR/cap"

# capture SESSION CMD...: CMD run against the proxy, whose port it finds in
# $PROXY_PORT; its connections' bytes land in the session's folder.
capture() {
  local session=$1 line
  shift
  mkdir -p "$KIT_DIR/cap/$session"
  kit_background "proxy-$session" "$KIT_DIR/capture_proxy" "$DERBY_PORT" "$KIT_DIR/cap/$session/conn"
  local proxy=$KIT_PID
  line=$(kit_wait_line "$KIT_DIR/proxy-$session.log" "^capture: port [0-9]+$" 30 "$proxy") ||
    fail "the capturing proxy did not start: $(cat "$KIT_DIR/proxy-$session.log")"
  PROXY_PORT=${line##* }
  "$@" || fail "$session: the session failed"
  # The connections have ended once each way's file is complete; the
  # proxy's processes end with them.
  sleep 1
  kill -TERM -- "-$proxy" 2>/dev/null
  kit_wait "$proxy" >/dev/null 2>&1
}

ij_session() {
  ij_run "$KIT_DIR/$1.sql" "$KIT_DIR/$1.out" || return 1
  ! grep -q -E "^(ERROR|WARNING) " "$KIT_DIR/$1.out" || { cat "$KIT_DIR/$1.out" >&2; return 1; }
}

url() {
  echo "jdbc:derby://127.0.0.1:$PROXY_PORT/gwdb"
}

# ij-basic: the database is made here, the JDBC sessions use it later.
basic() {
  cat >"$KIT_DIR/basic.sql" <<EOF
connect '$(url);create=true;user=seeduser;password=seedpass';
create table seeds (id int primary key, name varchar(60), price decimal(9,2), note clob(64K));
insert into seeds values (1, 'first row', 12.50, 'a short note'), (2, 'second row', 7.25, null);
autocommit off;
prepare pick as 'select id, name, price from seeds where id >= ?';
execute pick using 'values 1';
select * from seeds order by id;
update seeds set price = price * 2 where id = 2;
rollback;
select count(*) from seeds where note is null;
commit;
disconnect;
exit;
EOF
  ij_session basic
}

# ij-continued: a statement of 40000 characters of literal, and a select of
# 400 columns with long labels.
continued() {
  local i half
  half=$(head -c 20000 /dev/zero | tr '\0' 'q')
  {
    echo "connect '$(url);user=seeduser;password=seedpass';"
    echo "values length('$half' || '$half');"
    printf "select "
    for ((i = 1; i <= 400; i++)); do
      printf "%s%d as column_with_a_long_label_number_%04d_abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz" \
        "$([ "$i" -gt 1 ] && echo ,)" "$i" "$i"
    done
    echo " from sysibm.sysdummy1;"
    echo "disconnect;"
    echo "exit;"
  } >"$KIT_DIR/continued.sql"
  ij_session continued
}

jdbc() {
  java_client "$@" >"$KIT_DIR/jdbc.out" 2>&1 || { cat "$KIT_DIR/jdbc.out" >&2; return 1; }
}

capture ij-basic basic
capture ij-continued continued
capture jdbc-rows eval 'jdbc rows "$(url)" seeduser 1 40'
capture jdbc-lobs eval 'jdbc lobs "$(url)" seeduser 33000'
capture jdbc-blocks eval 'jdbc blocks 127.0.0.1 "$PROXY_PORT" seeduser 100'

out=$root/fuzz/corpus/dss
mkdir -p "$out"
rm -f "$out"/ij-* "$out"/jdbc-*
for dir in "$KIT_DIR"/cap/*/; do
  session=$(basename "$dir")
  n=0
  for r2s in "$dir"conn-*.r2s; do
    [ -s "$r2s" ] || continue
    n=$((n + 1))
    name=$session
    [ "$n" -gt 1 ] && name=$session-$n
    { printf '\001'; cat "$r2s"; } >"$out/$name.r2s"
    { printf '\203'; cat "${r2s%.r2s}.s2r"; } >"$out/$name.s2r"
  done
  [ "$n" -gt 0 ] || fail "$session: nothing captured"
done
note "seeds in $out: $(ls "$out" | wc -l) files, $(du -sb "$out" | cut -f1) bytes"
derby_stop
