#!/usr/bin/env bash
# Builds the suite with coverage, runs it, and reports line and branch
# coverage of the module (sock/) and the runtime (runtime/).  The HTML
# report lands in build/coverage/html.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=build/coverage
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQEL_COVERAGE=ON >/dev/null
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
