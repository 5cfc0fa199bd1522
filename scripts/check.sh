#!/usr/bin/env bash
# Installs what is missing (apt-get, as root), builds the module for both
# targets (x86_64 and 32-bit x86), and runs every test on each, then the
# suite again under ThreadSanitizer, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under valgrind memcheck; then runs every
# benchmark once, briefly (the scale benchmark needs root for its network
# namespaces), and fuzzes each fuzz target for a short time.
#
#   bash scripts/check.sh            everything
#   QEL_TARGETS="x86_64" bash ...    a subset of:
#                                    x86_64 x86 tsan asan valgrind bench fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

targets=${QEL_TARGETS:-"x86_64 x86 tsan asan valgrind bench fuzz"}
jobs=$(nproc)

bash scripts/install-deps.sh

configure() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TESTS=ON -DQEL_WERROR=ON "$@" >/dev/null
}

run_target() { # name
  local name=$1 dir=build/$1
  case "$name" in
    bench) echo "=== bench: every benchmark once"
           bash bench/run.sh --smoke
           echo "=== bench: scale, briefly"; bash bench/scale/run.sh --smoke
           echo "=== bench: relay, briefly"; bash bench/relay/run.sh --smoke
           return ;;
    fuzz) echo "=== fuzz: each target briefly"; bash fuzz/run.sh 20; return ;;
  esac
  echo "=== $name: build"
  case "$name" in
    x86_64) configure "$dir" ;;
    x86) CFLAGS=-m32 CXXFLAGS=-m32 LDFLAGS=-m32 configure "$dir" ;;
    tsan) configure "$dir" -DQEL_SANITIZE=thread ;;
    asan) configure "$dir" -DQEL_SANITIZE=address ;;
    valgrind) configure "$dir" -DQEL_VALGRIND=ON ;;
    *) echo "unknown target $name" >&2; exit 2 ;;
  esac
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $name: test"
  # Sanitizer reports fail the run instead of only printing.  The thread
  # checker would otherwise sleep a second at every exit while a thread
  # (the relay's log writer) is still alive, which the stop tests time.
  # Its suppressions let go only what OpenSSL's own code does
  # (tests/tsan.supp).
  local supp=$PWD/tests/tsan.supp
  (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=0 suppressions=$supp" \
     ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1" \
     ctest --output-on-failure -j"$jobs")
}

for t in $targets; do run_target "$t"; done
echo "=== all targets passed: $targets"
