#!/usr/bin/env bash
# Runs clang-tidy's bug-prone and performance checks (.clang-tidy) over the
# library's and the tool's sources. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tidy
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DOPC_BUILD_TESTS=OFF -DOPC_BUILD_BENCH=OFF >/dev/null
out=$(run-clang-tidy -p "$build" -quiet -j "$(nproc)" -extra-arg=-std=c++17 '/(core/src|fspackage/src|tools/opcdir)/' 2>&1) || {
  echo "$out" | grep -E "warning:|error:" || echo "$out" | tail -20
  echo "clang-tidy: findings above" >&2
  exit 1
}
# The portable calls, which the build above leaves out on Linux.
portable=build-tidy-portable
cmake -S . -B "$portable" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DOPC_POSIX_PORTABLE=ON -DOPC_BUILD_TESTS=OFF \
  -DOPC_BUILD_TOOLS=OFF -DOPC_BUILD_BENCH=OFF -DOPC_INSTALL=OFF >/dev/null
out=$(run-clang-tidy -p "$portable" -quiet -j "$(nproc)" -extra-arg=-std=c++17 '/core/src/portable/' 2>&1) || {
  echo "$out" | grep -E "warning:|error:" || echo "$out" | tail -20
  echo "clang-tidy: findings above" >&2
  exit 1
}
echo "clang-tidy: no findings in $(grep -c '"file"' "$build/compile_commands.json") sources and the portable calls"
