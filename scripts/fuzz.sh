#!/usr/bin/env bash
# Builds the package fuzz target with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it for a bounded time. Fails on any
# finding. FUZZ_SECONDS changes the time (default 60); FUZZ_SEED the seed
# (default 1, so that a run repeats what an earlier run of the same code did;
# FUZZ_SEED=0 lets the fuzzer pick one).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
seed="${FUZZ_SEED:-1}"
build=build-fuzz
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOPC_BUILD_FUZZ=ON -DOPC_SANITIZE=ON -DOPC_WARNINGS_AS_ERRORS=ON \
  -DOPC_BUILD_TESTS=OFF -DOPC_BUILD_BENCH=OFF -DOPC_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target package_fuzzer package_fuzzer_corpus -j "$jobs"

# The seed corpus is made afresh from the model test's sessions; what the
# fuzzer adds goes to a working corpus that survives between runs.
seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
"$build/tests/fuzz/package_fuzzer_corpus" "$seeds" 200

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$build/tests/fuzz/package_fuzzer" -seed="$seed" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds"
