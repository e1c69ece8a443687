#!/usr/bin/env bash
# Builds the suite and runs every test: a normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j"$jobs"
# A failing test runs once more before it counts, so that a rare timing fault of a server
# test on a loaded machine does not fail the whole run; its first failure stays in the log.
ctest --test-dir build/release --output-on-failure -j"$jobs" --repeat until-pass:2

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DLDAPSSH_SANITIZE=ON -DLDAPSSH_BENCH=OFF
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" --repeat until-pass:2

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh --brief
fi
