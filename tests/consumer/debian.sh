#!/usr/bin/env bash
# What a packager gets from `cpack -G DEB`: the package built from the build
# folder into a scratch folder, unpacked with dpkg -x into a scratch root, its
# contents checked and its opcdir run from there.
# Usage: debian.sh BUILD SOURCE   (OPC_VERSION the version of the package)
# Exits 77 (skipped) where Debian's tools are missing.
set -euo pipefail
build=$1
source=$2
version=${OPC_VERSION:?}

fail() {
  echo "$*" >&2
  exit 1
}
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (dpkg-dev, cmake)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$work/log")"
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb')
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} .deb files: ${debs[*]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "opc-fspackage_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = opc-fspackage ] || fail "wrong Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version field: $(dpkg-deb -f "$deb" Version)"
# The libraries the tool loads are named, found by dpkg-shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libzip libxml2; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
usr=$root/usr
# The libraries sit in lib/ or in the multiarch folder, as configured.
libdir=$(dirname "$(find "$usr/lib" -name libopc_fspackage.so.0 -print -quit)")
[ "$libdir" != . ] || fail "no libopc_fspackage.so.0 in the package"
for f in bin/opcdir include/opc/fspackage/FileSystemPhysicalPackage.h include/opc/fspackage/Version.h \
  include/opc/core/Exception.h include/opc/interfaces/PhysicalPackage.h \
  share/man/man1/opcdir.1 share/bash-completion/completions/opcdir \
  share/doc/opc-fspackage/copyright share/doc/opc-fspackage/changelog.gz share/doc/opc_fspackage/LICENSE share/doc/opc_fspackage/README.md; do
  [ -e "$usr/$f" ] || fail "the package lacks /usr/$f"
done
for f in libopc_core.so.0 libopc_core.so libopc_fspackage.so pkgconfig/opc_fspackage.pc \
  cmake/opc_fspackage/opc_fspackageConfig.cmake cmake/opc_fspackage/opc_fspackageConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "the package lacks ${libdir#"$root"}/$f"
done
# Debian ships stripped binaries.
if file "$usr/bin/opcdir" | grep -q 'with debug_info'; then fail "opcdir is not stripped"; fi

# Debian's copyright format holds the license whole: undoing its indentation
# gives LICENSE back.
copyright=$usr/share/doc/opc-fspackage/copyright
grep -qx 'License: Apache-2.0' "$copyright" || fail "copyright names no Apache-2.0 license"
# The text is the paragraph after the last "License:" line, the standalone one.
awk '/^License: Apache-2.0$/ { start = NR } { line[NR] = $0 } END { for (i = start + 1; i <= NR; i++) print line[i] }' \
  "$copyright" | sed -e 's/^ \.$//' -e 's/^ //' >"$work/license"
# A line left empty or without its leading space would end the paragraph.
if grep -n -v '^ .*[^[:space:]]' <(awk '/^License: Apache-2.0$/ { start = NR } { line[NR] = $0 }
    END { for (i = start + 1; i <= NR; i++) print line[i] }' "$copyright") >&2; then
  fail "the copyright file's license has lines outside Debian's format (above)"
fi
diff <(sed -e '/./,$!d' -e 's/[[:space:]]*$//' "$source/LICENSE") <(sed 's/[[:space:]]*$//' "$work/license") >/dev/null ||
  fail "the copyright file's license differs from LICENSE"

zcat "$usr/share/doc/opc-fspackage/changelog.gz" | cmp -s - "$source/CHANGELOG.md" ||
  fail "changelog.gz is not CHANGELOG.md"

[ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion opc_fspackage)" = "$version" ] ||
  fail "the packaged .pc file gives another version"

# The packaged tool runs on the packaged libraries, not on a copy elsewhere.
for lib in libopc_fspackage.so.0 libopc_core.so.0; do
  found=$(LD_LIBRARY_PATH=$libdir ldd "$usr/bin/opcdir" | awk -v l="$lib" '$1 == l && $3 != "not" { print $3 }')
  [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/$lib")" ] ||
    fail "the packaged opcdir loads $lib from '$found', not from the package"
done
out=$(LD_LIBRARY_PATH=$libdir "$usr/bin/opcdir" --version)
[ "$out" = "opcdir $version" ] || fail "the packaged opcdir --version printed: $out"
echo "$(basename "$deb"): $(dpkg-deb -c "$deb" | grep -vc '/$') files; its opcdir prints: $out"
