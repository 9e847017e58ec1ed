#!/usr/bin/env bash
# Builds and runs the whole suite: plain, the portable POSIX back end's quick
# tests, clang-tidy, under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, the fuzzer, and the Windows build under wine. Fails on any failure or report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

echo "== plain build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPC_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The POSIX back end with the portable calls in place of Linux's, as macOS
# and the BSDs build it: its quick tests (20 to 30 s to build on 15 cores,
# seconds to run). What needs a Linux call skips and says so.
echo "== portable POSIX build and quick tests"
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPC_WARNINGS_AS_ERRORS=ON -DOPC_POSIX_PORTABLE=ON \
  -DOPC_BUILD_TOOLS=OFF -DOPC_BUILD_BENCH=OFF -DOPC_INSTALL=OFF >/dev/null
cmake --build build-portable -j "$jobs"
ctest --test-dir build-portable -L quick --output-on-failure -j "$jobs"

# The Windows build and its tests under wine go beside the rest: the tests
# mostly wait for wine to start. Their output is shown when they are done.
mkdir -p build-win
(bash scripts/windows.sh build-win/installed build-win && bash scripts/windows-test.sh build-win) \
  >build-win/suite.log 2>&1 &
windows=$!
trap 'if kill -0 "$windows" 2>/dev/null; then pkill -TERM -P "$windows"; kill "$windows"; fi' EXIT

echo "== clang-tidy"
bash scripts/tidy.sh

echo "== sanitizer build and tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOPC_SANITIZE=ON -DOPC_BUILD_BENCH=OFF \
  -DOPC_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzing"
bash scripts/fuzz.sh

echo "== Windows build (mingw-w64) and tests under wine"
windows_status=0
wait "$windows" || windows_status=$?
cat build-win/suite.log
if [ "$windows_status" -ne 0 ]; then
  echo "Windows build or tests failed (status $windows_status)" >&2
  exit 1
fi
echo "== all tests passed"
