#!/usr/bin/env bash
# A program outside the project built for Windows against the installed
# package with nothing but the toolchain file and the prefix, as the README
# says, and run under wine. Usage: windows-consumer-test.sh PREFIX
set -euo pipefail
prefix=$(realpath "$1")
src=$(realpath "$(dirname "$0")/..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src/tests/consumer/project" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
  { tail -n 30 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log" >&2; exit 1; }
cd "$work"
out=$(WINEPATH="Z:$prefix/bin" wine "$work/build/consumer.exe" pkg | tr -d '\r')
# The version its header gives and the one of the library it loaded, then its work.
version=$(sed -n 's/^project(opc_fspackage VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
expected=$'version: '"$version $version"$'\nhints: 0 0 0\ncaught: Part does not exist\nread: hello'
[ "$out" = "$expected" ] || { echo "windows-consumer: FAILED: the consumer printed: $out" >&2; exit 1; }
echo "windows-consumer: built with the toolchain file and the prefix alone, and ran"
