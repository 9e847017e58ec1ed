#!/usr/bin/env bash
# Builds and runs the whole suite twice: plain, then under AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer. Fails on any failure or report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

echo "== plain build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPC_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== clang-tidy"
bash scripts/tidy.sh

echo "== sanitizer build and tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOPC_SANITIZE=ON -DOPC_BUILD_BENCH=OFF \
  -DOPC_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Windows build (mingw-w64) and tests under wine"
bash scripts/windows.sh build-win/installed build-win
bash scripts/windows-test.sh build-win

echo "== fuzzing"
bash scripts/fuzz.sh
echo "== all tests passed"
