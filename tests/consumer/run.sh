#!/usr/bin/env bash
# Installs the library from a build tree into a fresh prefix, then builds and
# runs a small outside project against it with find_package.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")" && pwd)/project
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
out=$(LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64" "$work/build/consumer" "$work/pkg")
expected=$'caught: Part does not exist\nread: hello'
if [ "$out" != "$expected" ]; then
  echo "unexpected output: $out" >&2
  exit 1
fi
echo "consumer built against the installed package and ran"
