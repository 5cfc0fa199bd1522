#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need
# that this machine does not have yet.  Needs root when anything is missing.
set -euo pipefail

packages=(
  cmake make g++ gcc-multilib g++-multilib  # both targets
  googletest                                # GoogleTest source, built per target
  binutils                                  # nm and strings for the interface checks
  valgrind lcov                             # memcheck run, coverage report
  netbase                                   # /etc/services for the port lookups
  pkg-config dpkg-dev file                  # the host kit: finding and packaging the module
  systemd                                   # systemd-analyze: the relay's unit checked
  libbenchmark-dev libboost-dev strace      # benchmarks and their references
  gnuplot-nox                               # the benchmarks' chart
  clang libclang-rt-14-dev                  # the fuzz targets (libFuzzer)
  libderby-java derby-tools libderbyclient-java  # a real DRDA server and requester
  default-jdk-headless                      # the tests' own JDBC programs (javac)
  haproxy                                   # the reference gateway of the relay benchmark
  abigail-tools                             # the recorded interface (abidw, abidiff)
  libmicrohttpd-dev libmicrohttpd-dev:i386  # the relay's metrics endpoint, both targets
  prometheus curl                           # a real Prometheus scraping the relay
  libssl-dev libssl-dev:i386 openssl        # TLS on both sides of the relay, both targets
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# The 32-bit build's libraries come from Debian's i386 architecture.
dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
