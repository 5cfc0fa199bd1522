#!/usr/bin/env bash
# Builds the suite with coverage, runs it, and reports line and branch
# coverage of the module (sock/) and the runtime (runtime/).  The HTML
# report lands in build/coverage/html.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=build/coverage
# Atomic counters: the soak and the accept tests run hundreds of threads
# through the same code, and racing plain increments make gcov derive
# wrong (even negative) counts for the arcs it does not count itself.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQEL_COVERAGE=ON -DQEL_TESTS=ON \
      -DCMAKE_C_FLAGS=-fprofile-update=atomic -DCMAKE_CXX_FLAGS=-fprofile-update=atomic >/dev/null
# Counts of an earlier build would clash with the new objects (the test
# discovery runs the programs while building); the run starts from zero.
find "$dir" -name '*.gcda' -delete
cmake --build "$dir" -j"$(nproc)" >/dev/null
find "$dir" -name '*.gcda' -delete
(cd "$dir" && ctest -j"$(nproc)" --output-on-failure | tail -n 3)
rc=(--rc lcov_branch_coverage=1)
lcov -q "${rc[@]}" --capture --directory "$dir" --output-file "$dir/all.info" 2>/dev/null
lcov -q "${rc[@]}" --extract "$dir/all.info" "$PWD/sock/*" "$PWD/runtime/*" \
     --output-file "$dir/module.info" 2>/dev/null
lcov "${rc[@]}" --list "$dir/module.info"
lcov "${rc[@]}" --summary "$dir/module.info"
genhtml -q "${rc[@]}" --output-directory "$dir/html" "$dir/module.info" >/dev/null 2>&1 || true
