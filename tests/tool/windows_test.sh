#!/usr/bin/env bash
# opcdir.exe under wine as a user would run it: UTF-16 arguments and UTF-8
# output, archives replaced in place, archives through pipes byte for byte,
# names Windows cannot store refused, exit statuses. Usage: windows_test.sh EXE
set -uo pipefail
exe=$(realpath "$1")
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
export WINEDEBUG=${WINEDEBUG:--all}
opcdir() { wine "$exe" "$@"; }

types='<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>'
make_package() {  # FOLDER TEXT
  mkdir -p "$1/word" "$1/été"
  printf '%s' "$types" > "$1/[Content_Types].xml"
  printf '<w:document xmlns:w="urn:w"><w:body>%s</w:body></w:document>' "$2" > "$1/word/document.xml"
  printf '<x>ü</x>' > "$1/été/naïve name.xml"
}

# A round trip through names outside ASCII, in a folder whose name has them too.
make_package "dossier à" "first"
opcdir pack "dossier à" "archive é.docx" || fail "pack of a folder with non-ASCII names"
listing=$(opcdir ls "archive é.docx" | tr -d '\r')
grep -qF "/été/naïve name.xml" <<<"$listing" || fail "ls prints the part's name in UTF-8: $listing"
opcdir unpack "archive é.docx" back || fail "unpack"
diff -r "dossier à" back >/dev/null || fail "unpack gives back what was packed"
[ "$(opcdir cat "archive é.docx" /word/document.xml)" = \
  '<w:document xmlns:w="urn:w"><w:body>first</w:body></w:document>' ] || fail "cat gives the part's bytes"

# Packed again over the archive: replaced, and nothing left beside it.
printf '<w:document xmlns:w="urn:w"><w:body>second</w:body></w:document>' > "dossier à/word/document.xml"
opcdir pack "dossier à" "archive é.docx" || fail "pack over an existing archive"
opcdir cat "archive é.docx" /word/document.xml | grep -q second || fail "the archive was replaced"
leftovers=$(find . -maxdepth 1 -name '.*opcdir-*' | wc -l)
[ "$leftovers" -eq 0 ] || fail "staged files left beside the archive: $leftovers"

# Archives on standard output and input are bytes, never text.
opcdir pack "dossier à" - > piped.docx || fail "pack to standard output"
cmp -s piped.docx "archive é.docx" || fail "the archive written to a pipe differs from the one written to a file"
opcdir ls - < piped.docx | grep -q "/word/document.xml" || fail "ls of an archive on standard input"
opcdir clean < piped.docx > clean1 || fail "clean"
opcdir smudge < clean1 > smudged || fail "smudge"
opcdir clean < smudged > clean2 || fail "clean of smudge"
cmp -s clean1 clean2 || fail "clean(smudge(clean(x))) differs from clean(x)"
# Past what the filters hold in memory, through their scratch files.
"$python" - <<'PY'
import random, zipfile
rng = random.Random(3)
with zipfile.ZipFile('large.docx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    z.writestr('word/document.xml', ''.join('<w:t>%d</w:t>' % rng.getrandbits(40) for _ in range(400000)))
    z.writestr('media/noise.bin', rng.randbytes(9 << 20))
PY
opcdir clean < large.docx > large-clean1 || fail "clean of a large package"
opcdir smudge < large-clean1 > large-smudged || fail "smudge of a large package"
opcdir clean < large-smudged > large-clean2 || fail "clean of its smudge"
cmp -s large-clean1 large-clean2 || fail "clean(smudge(clean(x))) differs from clean(x) for a large package"
"$python" -c '
import sys, zipfile
parts = lambda name: {i.filename: zipfile.ZipFile(name).read(i) for i in zipfile.ZipFile(name).infolist()}
sys.exit(parts("large.docx") != parts("large-clean1") or parts("large.docx") != parts("large-smudged"))
' || fail "a large package lost bytes through clean or smudge"

# Statuses: 0 same, 1 different, 2 trouble with one line saying what.
opcdir diff "dossier à" "archive é.docx" >/dev/null
[ $? -eq 0 ] || fail "diff of a folder and its own archive"
opcdir diff back "archive é.docx" >/dev/null
[ $? -eq 1 ] || fail "diff of two versions gives 1"
opcdir unpack missing.docx nowhere 2>err.txt
status=$?
[ $status -ne 0 ] && [ "$(wc -l < err.txt)" -eq 1 ] && grep -q "missing.docx" err.txt ||
  fail "a missing archive: status $status, message: $(cat err.txt)"
[ ! -e nowhere ] || fail "a failed unpack left its target"

# A part-wise merge writes into OURS, which Windows cannot replace while open.
make_package base "base"
make_package ours "ours"
make_package theirs "base"
printf '<added/>' > theirs/word/added.xml
for side in base ours theirs; do opcdir pack "$side" "$side.docx" || fail "pack $side"; done
opcdir merge base.docx ours.docx theirs.docx 2>merge.err || fail "merge: $(cat merge.err)"
opcdir cat ours.docx /word/document.xml | grep -q ours || fail "merge kept ours' change"
opcdir cat ours.docx /word/added.xml | grep -q added || fail "merge took theirs' new part"

# Names Windows cannot store are refused naming the part, and nothing is made.
while IFS='|' read -r entry why; do
  rm -rf target
  "$python" - "$entry" <<'EOF' || exit 1
import sys, zipfile
types = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="xml" ContentType="application/xml"/></Types>')
with zipfile.ZipFile("unstorable.docx", "w") as z:
    z.writestr("[Content_Types].xml", types)
    z.writestr(sys.argv[1], "<x/>")
EOF
  opcdir unpack unstorable.docx target 2>err.txt
  status=$?
  [ $status -ne 0 ] || fail "unpack of $entry ($why) succeeded"
  grep -qF "\"$entry\"" err.txt || fail "the refusal of $entry ($why) names it: $(cat err.txt)"
  [ ! -e target ] || fail "the refused unpack of $entry ($why) left a folder"
done <<'CASES'
word/aux.xml|a reserved device name
word/COM1|a reserved device name without an extension
word/a:b.xml|a colon
word/trailing.|a trailing dot
CASES

# Paths as Windows reads them. A missing folder is said as on Linux.
opcdir ls 'C:\no\such\folder' 2>err.txt
grep -qF 'cannot open: No such file or directory' err.txt || fail "a missing folder: $(cat err.txt)"
# "C:x" is x in drive C:'s working folder, never C:\x: from a folder of
# drive C:, a package there is written, and one at C:\ is not touched.
drive_c=${WINEPREFIX:-$HOME/.wine}/drive_c
here=opcdir-test-$$
mkdir -p "$drive_c/$here"
make_package "$drive_c/$here/pkg" "in the working folder"
make_package "$drive_c/pkg-$here" "at the root"
printf '<x/>' > "$drive_c/$here/added.xml"
(cd "$drive_c/$here" && opcdir put "C:pkg" /added.xml added.xml) 2>err.txt || fail "put C:pkg: $(cat err.txt)"
[ -f "$drive_c/$here/pkg/added.xml" ] || fail "put C:pkg did not write into the working folder's pkg"
(cd "$drive_c/$here" && opcdir ls "C:pkg-$here") >/dev/null 2>err.txt &&
  fail "C:pkg-$here was read at the drive's root, not in the working folder"
rm -rf "${drive_c:?}/$here" "${drive_c:?}/pkg-$here"
# Names of devices, as an archive or a package, are refused saying so.
mkdir devices
for device in con.docx aux.docx nul COM1.xlsx; do
  timeout 60 wine "$exe" ls "$device" </dev/null >/dev/null 2>err.txt
  status=$?
  [ $status -eq 1 ] && grep -q "device on Windows" err.txt || fail "ls $device: status $status: $(cat err.txt)"
  opcdir new "devices/$device" 2>err.txt && fail "new devices/$device succeeded"
  grep -q "device on Windows" err.txt || fail "new devices/$device: $(cat err.txt)"
done
[ -z "$(ls -A devices)" ] || fail "packages named as devices were made: $(ls -A devices)"
# On a console, text outside ASCII shows as itself (written as UTF-16);
# a console is made for the program on a terminal, which script(1) gives it.
if command -v script >/dev/null; then
  shown=$(timeout 60 script -qc "wine '$exe' ls 'dossier à'" /dev/null | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r')
  grep -qF "/été/naïve name.xml" <<<"$shown" || fail "ls on a console: $shown"
else
  echo "SKIPPED: output on a console: script(1) is not installed"
fi

if [ $failures -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "opcdir.exe under wine: all cases passed"
