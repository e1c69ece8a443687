#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   scripts/fuzz.sh --brief        a few seconds each over the committed corpus (CI)
#   scripts/fuzz.sh SECONDS        that long each, growing a local corpus
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ "$seconds" = "--brief" ] && seconds=10

# clang 16 with libstdc++ 12: its <expected> needs the C++20 concepts feature level,
# which clang implements but does not announce yet.
flags="-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLDAPSSH_FUZZ=ON -DLDAPSSH_TESTS=OFF -DLDAPSSH_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="-fsanitize=address,undefined"
cmake --build build/fuzz -j"$(nproc)" --target fuzz_targets

for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seed=fuzz/corpus/${name#fuzz_}
  work=build/fuzz/corpus/${name#fuzz_}
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$work" ${seed:+$( [ -d "$seed" ] && echo "$seed")} 2>&1 | tail -n 3
done
