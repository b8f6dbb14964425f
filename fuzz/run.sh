#!/usr/bin/env bash
# Builds the parser fuzz target with clang's libFuzzer, AddressSanitizer and UBSan, and runs it
# for a bounded time: fuzz/run.sh [seconds] (default 60). Needs clang 14 and its runtime
# (Debian: clang-14 libclang-rt-14-dev). A crash leaves its input in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cxx=$(command -v clang++-14 || command -v clang++)
mkdir -p build/fuzz/corpus
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc src/syntax/*.cpp fuzz/parse_fuzz.cpp -o build/fuzz/parse_fuzz
cd build/fuzz
./parse_fuzz -max_total_time="$seconds" -max_len=4096 -dict=../../fuzz/expression.dict \
  -print_final_stats=1 corpus ../../fuzz/seeds
