#!/usr/bin/env bash
# Cross-builds the library and its tests for 64-bit Windows with mingw-w64,
# and installs the library, its headers and its CMake package files into
# PREFIX. Usage: bash scripts/windows.sh PREFIX [BUILD_DIR]
# The tests then run under wine: scripts/test.sh does so (see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/windows.sh PREFIX [BUILD_DIR]" >&2
  exit 2
fi
prefix=$(realpath -m "$1")
build=$(realpath -m "${2:-build-win}")
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine64 wine libboost-dev
  googletest cmake)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -Eq 'install ok (installed|triggers-pending|triggers-awaited)'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "windows: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  wait_lock=(-o DPkg::Lock::Timeout=600)
  $sudo apt-get "${wait_lock[@]}" update -qq
  $sudo apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

toolchain=$PWD/cmake/mingw-w64.cmake
deps=$build/deps
mkdir -p "$deps"

# Boost is used header-only; Debian ships no mingw build of it. A folder
# holding only a link to Debian's headers keeps the rest of /usr/include
# (glibc's headers) out of the cross build.
mkdir -p "$deps/boost-include"
ln -sfn /usr/include/boost "$deps/boost-include/boost"

# GoogleTest from Debian's sources, once.
if [ ! -f "$deps/prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/prefix" >/dev/null
  cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOPC_WARNINGS_AS_ERRORS=ON -DOPC_BUILD_BENCH=OFF -DOPC_BUILD_TESTS=ON -DOPC_INSTALL=ON -DOPC_BUILD_TOOLS=ON \
  -DBoost_NO_BOOST_CMAKE=ON -DBoost_INCLUDE_DIR="$deps/boost-include" \
  -DCMAKE_PREFIX_PATH="$deps/prefix" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs"
cmake --install "$build" >/dev/null
# The C++ runtime the DLLs need, beside them.
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
for dll in "$runtime/libstdc++-6.dll" "$runtime/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll; do
  install -m 644 "$dll" "$prefix/bin/"
done
echo "windows: installed into $prefix"
