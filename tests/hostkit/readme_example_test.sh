#!/usr/bin/env bash
# The README's first C example builds against an installed copy with
# pkg-config alone and does what the README shows: the build is installed
# into a temporary prefix, the first ```c block is compiled with the flags
# pkg-config gives (and the build's own CC, CFLAGS and LDFLAGS, so that a
# 32-bit build makes a 32-bit host), and the ```console session under it
# is replayed (see readme_lib.sh) with the installed qelhost as the server:
# a round trip with a loopback token, then a refused connect and its two
# texts.
# usage: readme_example_test.sh BUILD_DIR LIBDIR README
# environment: CC CFLAGS LDFLAGS CMAKE
set -euo pipefail
build=$1 libdir=$2 readme=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=readme_lib.sh
. "$here/readme_lib.sh"
cmake=${CMAKE:-cmake}
work=$(mktemp -d /tmp/qelsock-example.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "example: $*"; exit 1; }

readme_block "$readme" c >"$work/host.c"
[ -s "$work/host.c" ] || fail "no \`\`\`c block in $readme"
readme_block "$readme" console '^```c$' >"$work/session"
head -n 1 "$work/session" | grep -q '^\$ cc ' || fail "no session starting with '\$ cc' under the example"

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "install failed"; }
export PKG_CONFIG_PATH=$work/prefix/$libdir/pkgconfig
export LD_LIBRARY_PATH=$work/prefix/$libdir
qelhost=$work/prefix/bin/qelhost

# The session's commands: the README's compile line as written, with the
# build's compiler and flags around it and warnings as errors; the example;
# the installed sample host.
run_example() {
  case "$1" in
    cc)
      shift
      cd "$work"
      read -r -a cflags <<<"${CFLAGS:-}"
      read -r -a ldflags <<<"${LDFLAGS:-}"
      eval "exec \"\${CC:-cc}\" \"\${cflags[@]}\" -Wall -Wextra -Werror $* \"\${ldflags[@]}\"" ;;
    ./host) shift; exec "$work/host" "$@" ;;
    qelhost) shift; exec "$qelhost" "$@" ;;
    *) echo "the README's example session runs '$1'"; exit 127 ;;
  esac
}

readme_ports "$qelhost" || fail "no free loopback ports"
status=0
readme_replay run_example <"$work/session" >"$work/got" 2>"$work/why" || status=$?
[ -x "$work/host" ] || { cat "$work/got"; fail "the example did not build"; }
if ! diff -u <(readme_mask <"$work/session") <(readme_mask <"$work/got") >"$work/diff" ||
   [ "$status" -ne 0 ]; then
  echo "example: the session differs from the README (- README, + now):"
  cat "$work/why" "$work/diff"
  exit 1
fi
# What the session must show whatever the README says.
grep -Eq '^connected, token 7F000001\.[0-9A-F]{4}$' "$work/got" || fail "no loopback token printed"
grep -Fqx 'reply of 7 bytes: hello' "$work/got" || fail "no echoed segment printed"
grep -A2 '^QSckCnnct failed (-950):$' "$work/got" | grep -Fqx 'Connection refused.' ||
  fail "no refused connect printed"
grep -A2 '^QSckCnnct failed (-950):$' "$work/got" | grep -Fqx '  Connect' || fail "no step text printed"
echo "example: built from an install with pkg-config, round trip and refused connect as shown"
