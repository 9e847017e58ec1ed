#!/usr/bin/env bash
# Cross-builds the library, its tests and opcdir.exe for 64-bit Windows with
# mingw-w64, and installs the library, its headers, its CMake package files
# and opcdir.exe into PREFIX. Usage: bash scripts/windows.sh PREFIX [BUILD_DIR]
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

bash scripts/setup.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine64 wine \
  libboost-dev googletest cmake dpkg-dev xz-utils

toolchain=$PWD/cmake/mingw-w64.cmake
# Runs a command with its output in LOG, shown only when it fails: the
# warnings of other projects' sources are not this build's.
quietly() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; return 1; }
}
deps=$build/deps
mkdir -p "$deps"

# GoogleTest from Debian's sources, once.
if [ ! -f "$deps/prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/prefix" >/dev/null
  cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
fi

# libzip and libxml2 for opcdir.exe, which Debian builds for Linux only: from
# Debian's own source packages, static. The source index is fetched into a
# private apt state beside the build, so the system's sources stay as they
# are; apt checks every file against the signed index.
if [ ! -f "$deps/prefix/.zip-and-xml-built" ]; then
  apt_state=$deps/apt
  rm -rf "$apt_state" "$deps/src"
  mkdir -p "$apt_state/lists/partial" "$apt_state/sources.d" "$deps/src"
  : > "$apt_state/none.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$apt_state/sources.d/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list > "$apt_state/sources.d/sources.list.list"
  fi
  apt_opts=(-o Dir::Etc::SourceList="$apt_state/none.list" -o Dir::Etc::SourceParts="$apt_state/sources.d"
    -o Dir::State::Lists="$apt_state/lists" -o DPkg::Lock::Timeout=600)
  quietly "$deps/apt.log" apt-get "${apt_opts[@]}" update
  (cd "$deps/src" && quietly "$deps/apt-source.log" apt-get "${apt_opts[@]}" source libzip libxml2)
  zip_src=$(find "$deps/src" -maxdepth 1 -type d -name 'libzip-*' | head -n 1)
  xml_src=$(find "$deps/src" -maxdepth 1 -type d -name 'libxml2-*' | head -n 1)
  common=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_INSTALL_PREFIX="$deps/prefix" -DCMAKE_PREFIX_PATH="$deps/prefix")
  # Deflate through zlib only: no other codec, no encryption.
  quietly "$deps/libzip-configure.log" cmake -S "$zip_src" -B "$deps/libzip-build" "${common[@]}" \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  quietly "$deps/libzip.log" cmake --build "$deps/libzip-build" -j "$jobs"
  cmake --install "$deps/libzip-build" >/dev/null
  # The parsers only: no network access, no iconv, no compressed input.
  quietly "$deps/libxml2-configure.log" cmake -S "$xml_src" -B "$deps/libxml2-build" "${common[@]}" \
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF \
    -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_CATALOG=OFF
  quietly "$deps/libxml2.log" cmake --build "$deps/libxml2-build" -j "$jobs"
  cmake --install "$deps/libxml2-build" >/dev/null
  touch "$deps/prefix/.zip-and-xml-built"
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOPC_WARNINGS_AS_ERRORS=ON -DOPC_BUILD_BENCH=OFF -DOPC_BUILD_TESTS=ON -DOPC_INSTALL=ON -DOPC_BUILD_TOOLS=ON \
  -DCMAKE_PREFIX_PATH="$deps/prefix" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs"
cmake --install "$build" >/dev/null
# The C++ runtime the DLLs need, beside them.
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
for dll in "$runtime/libstdc++-6.dll" "$runtime/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll; do
  install -m 644 "$dll" "$prefix/bin/"
done
echo "windows: installed into $prefix"
