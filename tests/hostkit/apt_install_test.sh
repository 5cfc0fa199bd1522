#!/usr/bin/env bash
# Installs the Debian package of the build on this machine for real, as a
# host machine gets it (apt install ./qelsock_*.deb), builds the tiny host
# against the system's copy (/usr/include/qelsock, the system's pkg-config
# and CMake search, no paths given), runs it and the installed qelhost,
# checks the relay's systemd unit and sample configuration, and purges the
# package again.  It changes the machine, so it runs only when
# asked: QEL_APT_INSTALL=1, as root, with no qelsock package installed
# before (one it did not install it never replaces or removes).  Otherwise
# it exits 77, which the test runner reports as skipped.
# usage: apt_install_test.sh BUILD_DIR TINYHOST_SRC
# environment: CPACK CMAKE QEL_VERSION QEL_APT_INSTALL
set -euo pipefail
build=$1 src=$2
cmake=${CMAKE:-cmake}
skip() { echo "apt install: skipped: $*"; exit 77; }
fail() { echo "apt install: $*"; exit 1; }

[ "${QEL_APT_INSTALL:-}" = 1 ] || skip "it installs into /usr; set QEL_APT_INSTALL=1 to run it"
[ "$(id -u)" -eq 0 ] || skip "not root"
if dpkg-query -W -f='${Status}' qelsock 2>/dev/null | grep -q 'installed'; then
  skip "a qelsock package is installed already; this test leaves it alone"
fi

work=$(mktemp -d /tmp/qelsock-apt.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq qelsock >"$work/remove.log" 2>&1 ||
      { cat "$work/remove.log"; echo "apt install: removing the package failed"; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/qelsock_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "not one package"
arch=$(dpkg-deb -f "${debs[0]}" Architecture)
[ "$arch" = "$(dpkg --print-architecture)" ] || skip "a package for $arch, not for this machine"

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[0]}" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
[ "$(dpkg-query -W -f='${Version}' qelsock)" = "$QEL_VERSION-1" ] || fail "not installed as $QEL_VERSION-1"
[ -f /usr/include/qelsock/qelsock.h ] || fail "no /usr/include/qelsock/qelsock.h"

# The system's search finds the copy: no PKG_CONFIG_PATH, no prefix path,
# no library path.
unset PKG_CONFIG_PATH LD_LIBRARY_PATH CMAKE_PREFIX_PATH
[ "$(pkg-config --modversion qelsock)" = "$QEL_VERSION" ] || fail "pkg-config does not find qelsock $QEL_VERSION"
read -r -a cflags <<<"$(pkg-config --cflags qelsock)"
read -r -a libs <<<"$(pkg-config --libs qelsock)"
cc -Wall -Wextra -Werror "${cflags[@]}" -o "$work/tinyhost_c" "$src/tinyhost.c" "${libs[@]}" -pthread
c++ -Wall -Wextra -Werror -I/usr/include/qelsock -o "$work/tinyhost_cxx" "$src/tinyhost.cpp" \
  -lqelsock -lqelrt -pthread
mkdir "$work/src"
cp "$src"/tinyhost.c "$src"/tinyhost.cpp "$src"/CMakeLists.txt "$work/src/"
"$cmake" -S "$work/src" -B "$work/cmake" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "find_package did not find the system's copy"; }
"$cmake" --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }
for bin in "$work/tinyhost_c" "$work/tinyhost_cxx" "$work/cmake/tinyhost_c" "$work/cmake/tinyhost_cxx"; do
  "$bin" || fail "$(basename "$bin") failed"
done
[ "$(command -v qelhost)" = /usr/bin/qelhost ] || fail "qelhost is not /usr/bin/qelhost"
qelhost demo >"$work/demo.log" 2>&1 && grep -q ': ok$' "$work/demo.log" ||
  { cat "$work/demo.log"; fail "the installed qelhost demo failed"; }

# The relay's service as installed: the unit where systemd finds it,
# verified as it lies (it runs /usr/bin/qelhost, there now), and the sample
# configuration registered as a conffile, which a purge removes.
unit=/usr/lib/systemd/system/qelhost-relay@.service sample=/etc/qelhost/relay/example.conf.sample
[ -f "$unit" ] || fail "no $unit"
dpkg-query -W -f='${Conffiles}\n' qelsock | grep -q "^ $sample " || fail "$sample is no conffile"
verified="no systemd-analyze"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 && [ ! -s "$work/verify.log" ] ||
    { cat "$work/verify.log"; fail "systemd-analyze verify $unit"; }
  verified="unit verified"
fi
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq qelsock >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get purge failed"; }
installed=0
for f in "$unit" "$sample" /usr/bin/qelhost; do
  [ ! -e "$f" ] || fail "$f is still there after the purge"
done
echo "apt install: $(basename "${debs[0]}") installed, hosts built against /usr and run, $verified, purged"
