#!/usr/bin/env bash
# What a user meets after `cmake --install`: the package installed into a
# fresh prefix, then used from outside the build the three ways a user would.
#
#   installed.sh install BUILD PREFIX     fresh prefix from the build tree
#   installed.sh find-package PREFIX      outside CMake project, find_package
#   installed.sh pkg-config PREFIX        plain $CXX $(pkg-config ...)
#   installed.sh opcdir PREFIX            the installed opcdir
#   installed.sh only-package PREFIX      a program linked against
#                                         opc_fspackage alone
#   installed.sh clean PREFIX
#
# LIBDIR and BINDIR name the prefix's folders (GNUInstallDirs), CXX the
# compiler, OPC_VERSION the version of the package.
# Programs run without LD_LIBRARY_PATH unless OPC_LIBRARY_PATH is set (a build
# without install run paths).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
shift
libdir=${LIBDIR:-lib}
bindir=${BINDIR:-bin}
cxx=${CXX:-g++}

fail() {
  echo "$*" >&2
  exit 1
}

# Runs a program the way a user's shell would, with only the library path
# the build asked for.
run() {
  if [ -n "${OPC_LIBRARY_PATH:-}" ]; then
    env LD_LIBRARY_PATH="$OPC_LIBRARY_PATH" "$@"
  else
    env -u LD_LIBRARY_PATH "$@"
  fi
}

# Each of our libraries the program needs, directly or not, is the one in the
# prefix: a copy elsewhere on the system would hide a missing run path.
resolves_into_prefix() {
  local program=$1 prefix=$2 lib found
  for lib in libopc_fspackage.so.0 libopc_core.so.0; do
    found=$(run ldd "$program" | awk -v l="$lib" '$1 == l && $3 != "not" { print $3 }')
    [ -n "$found" ] || fail "$program: $lib not found:"$'\n'"$(run ldd "$program")"
    [ "$(readlink -f "$found")" = "$(readlink -f "$prefix/$libdir/$lib")" ] ||
      fail "$program: $lib resolved to $found, not into $prefix"
  done
}

check_consumer_output() {
  local out=$1
  local expected="version: ${OPC_VERSION:?} ${OPC_VERSION}"$'\nhints: 0 0 0\ncaught: Part does not exist\nread: hello'
  [ "$out" = "$expected" ] || fail "unexpected output:"$'\n'"$out"
}

case "$mode" in
install)
  build=$1 prefix=$2
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  echo "installed into $prefix"
  ;;
find-package)
  prefix=$1
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cmake -S "$here/project" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  cmake --build "$work/build" >/dev/null
  check_consumer_output "$(run "$work/build/consumer" "$work/pkg")"
  echo "consumer built with find_package against the installed package and ran"
  ;;
pkg-config)
  prefix=$1
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  flags=$(pkg-config --cflags --libs opc_fspackage) || fail "pkg-config does not find opc_fspackage"
  [ "$(pkg-config --modversion opc_fspackage)" = "${OPC_VERSION:?}" ] || fail "wrong version in the .pc file"
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -o "$work/consumer" "$here/project/main.cpp" $flags
  resolves_into_prefix "$work/consumer" "$prefix"
  check_consumer_output "$(run "$work/consumer" "$work/pkg")"
  echo "consumer built with: $cxx main.cpp $flags"
  ;;
opcdir)
  prefix=$1
  resolves_into_prefix "$prefix/$bindir/opcdir" "$prefix"
  out=$(run "$prefix/$bindir/opcdir" --version)
  [ "$out" = "opcdir ${OPC_VERSION:?}" ] || fail "opcdir --version printed: $out"
  echo "installed opcdir runs: $out"
  ;;
only-package)
  prefix=$1
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Linked against opc_fspackage alone, so libopc_core can only come by the
  # package library's own run path.
  "$cxx" -std=c++17 -o "$work/only_package" "$here/only_package.cpp" -I"$prefix/include" \
    -L"$prefix/$libdir" -lopc_fspackage -Wl,-rpath,"$prefix/$libdir"
  if readelf -d "$work/only_package" | grep -q 'NEEDED.*libopc_core'; then
    fail "only_package was linked against libopc_core as well"
  fi
  resolves_into_prefix "$work/only_package" "$prefix"
  out=$(run "$work/only_package" "$work/pkg")
  [ "$out" = $'caught: Part does not exist\nread: hello' ] || fail "only_package printed:"$'\n'"$out"
  echo "a program linked against opc_fspackage alone finds libopc_core"
  ;;
clean)
  rm -rf "$1"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
