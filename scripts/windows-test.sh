#!/usr/bin/env bash
# Runs the Windows build's tests under wine, in a wine prefix of their own
# under the build folder, stopped at the end. Usage: windows-test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
export WINEPATH="Z:$build;Z:$runtime;Z:/usr/x86_64-w64-mingw32/lib"
rm -rf "$WINEPREFIX"
stop() { wineserver -k 2>/dev/null || true; }
trap stop EXIT
wineboot -i >/dev/null 2>&1
# Cases known to fail there are left out, and named, so that they are seen.
known=$(grep -v -e '^#' -e '^$' "$(dirname "$0")/../tests/windows-known-failures.txt" | paste -sd: -)
if [ -n "$known" ]; then
  echo "windows: $(echo "$known" | tr ':' '\n' | wc -l) known failures not run (tests/windows-known-failures.txt):"
  echo "$known" | tr ':' '\n' | sed 's/^/  /'
  export GTEST_FILTER="-$known"
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
# A consumer of the installed package, built with the toolchain file alone.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ -f "$prefix/bin/libopc_fspackage.dll" ]; then
  bash "$(dirname "$0")/windows-consumer-test.sh" "$prefix"
else
  echo "windows-consumer: SKIPPED: nothing installed in $prefix (scripts/windows.sh installs it)"
fi
# Again as an ordinary user, and two writers with a %TEMP% each.
bash "$(dirname "$0")/windows-user-test.sh" "$build"
