#!/usr/bin/env bash
# Builds the suite and runs every test: a normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzz target.
# Every test runs once: a test that fails only now and then is a fault to find.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

# Installing puts the three programs into bin/ and nothing else.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/release --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -mindepth 1 \( -type f -o -type l \) | sort | tr '\n' ' ')
if [ "$installed" != "./bin/ostrel ./bin/tarvish ./bin/velmora " ]; then
  echo "cmake --install installed: $installed" >&2
  exit 1
fi
# The programs alone configure without the test and benchmark libraries.
cmake -S . -B build/programs -DLDAPSSH_TESTS=OFF -DLDAPSSH_BENCH=OFF >/dev/null

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DLDAPSSH_SANITIZE=ON -DLDAPSSH_BENCH=OFF
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh --brief
fi
