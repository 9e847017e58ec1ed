#!/usr/bin/env bash
# The Windows build under wine as an ordinary user, which is how most
# documents are opened: the package, commit, lock and access tests, opcdir.exe
# as a user runs it, and two writers with a %TEMP% each (two users, or two
# machines on one share) committing into one package. Run as root (CI is):
# the user is made with useradd and the tests run with runuser.
# Usage: windows-user-test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
src=$(realpath "$(dirname "$0")/..")
user=opc-wine-user
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  echo "windows-user: SKIPPED: making an ordinary user takes root, useradd and runuser"
  exit 0
fi
id "$user" >/dev/null 2>&1 || useradd --create-home --user-group --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
as_user() {
  runuser -u "$user" -- env HOME="$home" USER="$user" WINEPREFIX="$home/wine" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH="Z:$build;Z:$runtime;Z:/usr/x86_64-w64-mingw32/lib" \
    GTEST_FILTER="${GTEST_FILTER:-*}" TMPDIR="$work" "$@"
}
work=$(mktemp -d)
# What the user runs, where the user may reach it: the build and the sources
# may lie where only their owner can (a private temporary folder).
mkdir -p "$work/build/tests" "$work/build/tools"
cp "$build"/tests/*.exe "$work/build/tests/"
cp "$build"/*.dll "$work/build/"
cp "$build/tools/opcdir.exe" "$work/build/tools/"
cp "$src/tests/tool/windows_test.sh" "$work/"
build=$work/build
chown -R "$user:" "$work"
stop() { as_user wineserver -k 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"; }
trap stop EXIT
as_user rm -rf "$home/wine"
as_user mkdir "$home/wine"
# One server for the whole run: one that ends between two programs races
# the next program's start ("recvmsg: Connection reset by peer").
as_user wineserver -p
as_user wineboot -i >/dev/null 2>&1
failures=0
fail() {
  echo "windows-user: FAILED: $*" >&2
  failures=$((failures + 1))
}

# The tests that depend on who runs them, at once.
pids=()
for t in fspackage_tests windows_process_tests core_tests; do
  as_user wine "$build/tests/$t.exe" --gtest_brief=1 >"$work/$t.log" 2>&1 &
  pids+=($!)
done
i=0
for t in fspackage_tests windows_process_tests core_tests; do
  wait "${pids[$i]}" || { tail -n 40 "$work/$t.log" >&2; fail "$t as $user"; }
  i=$((i + 1))
done
as_user bash "$work/windows_test.sh" "$build/tools/opcdir.exe" || fail "opcdir.exe as $user"

# Two writers, each with its own %TEMP%, set inside Windows (wine replaces a
# TEMP given from Linux with its own), put parts into one package at once.
race=$work/race
as_user mkdir -p "$race"
cd "$race"
exe="Z:$(tr / '\\' <<<"$build/tools/opcdir.exe")"
as_user wine "$build/tools/opcdir.exe" new pkg || fail "opcdir new as $user"
printf '<x/>' | as_user tee part.xml >/dev/null
# wine's cmd runs what follows && inside a loop's block even after a
# failure, so a put's status is asked with "if errorlevel" in a subroutine.
printf '@echo off\r\nset TEMP=%%~dp0temp-%%1\r\nset TMP=%%~dp0temp-%%1\r\nmkdir "%%TEMP%%"\r\n>temp-%%1.txt echo %%TEMP%%\r\nfor /L %%%%i in (1,1,%%2) do call :put %%1 %%%%i\r\ngoto :eof\r\n:put\r\n"%s" put pkg /%%1-%%2.xml part.xml 2>>errors-%%1.txt\r\nif errorlevel 1 goto :eof\r\n>>committed-%%1.txt echo /%%1-%%2.xml\r\n' \
  "$exe" | as_user tee writer.bat >/dev/null
commits=30
as_user wine cmd /c writer.bat a "$commits" &
a=$!
as_user wine cmd /c writer.bat b "$commits" &
b=$!
wait "$a" || true
wait "$b" || true
[ "$(tr -d '\r' <temp-a.txt)" != "$(tr -d '\r' <temp-b.txt)" ] || fail "the two writers share one %TEMP%"
# ls prints a size and a name a line.
listing=$(as_user wine "$build/tools/opcdir.exe" ls pkg | tr -d '\r' | awk '{print $2}')
for w in a b; do
  made=$(tr -d '\r' <"committed-$w.txt" 2>/dev/null | grep -c . || true)
  [ "$made" -gt 0 ] || fail "writer $w never committed: $(tr -d '\r' <"errors-$w.txt" 2>/dev/null | sort | uniq -c | head -n 3)"
  while read -r part; do
    grep -qxF "$part" <<<"$listing" || fail "$part was committed by writer $w but is not in the package"
  done < <(tr -d '\r' <"committed-$w.txt" 2>/dev/null)
  # A writer that lost a race is told so, and nothing else goes wrong.
  other=$(tr -d '\r' <"errors-$w.txt" 2>/dev/null | grep -v "changed by another writer" | head -n 3 || true)
  [ -z "$other" ] || fail "writer $w: $other"
  echo "windows-user: writer $w ($(tr -d '\r' <"temp-$w.txt")): $made of $commits commits"
done
left=$(find . -maxdepth 1 \( -name '.opc-tmp-*' -o -name '.opc-lock*' \) | wc -l)
[ "$left" -eq 0 ] || fail "$left entries left beside the package"
# The package stays the user's own after its commits.
mode=$(stat -c %A pkg)
[ "${mode:1:3}" = "rwx" ] || fail "the committed package folder's mode is $mode"

if [ "$failures" -ne 0 ]; then
  echo "windows-user: $failures failures" >&2
  exit 1
fi
echo "windows-user: the tests pass as $user, not root"
