#!/usr/bin/env bash
# Sets up, builds everything in build/, then runs opcdir on a sample package
# it makes in a temporary folder, showing each command and what it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
log=$(mktemp)
echo "== configure and build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build build -j "$jobs" >"$log" 2>&1 || { cat "$log"; exit 1; }
rm -f "$log"

bin="$PWD/build/tools/opcdir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

opcdir() { "$bin" "$@"; }
# Prints a command as typed, then runs it; a failure is shown, not fatal.
show() {
  printf '\n$ %s\n' "$*"
  local status=0
  eval "$@" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then echo "(exit status $status)"; fi
}

cat >content-types.xml <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>
XML
cat >rels.xml <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
XML
cat >document.xml <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Hello from opcdir</w:t></w:r></w:p></w:body></w:document>
XML

echo
echo "== opcdir on a sample package in $work"
show opcdir --version
show opcdir new sample
show opcdir ls sample
show "opcdir put sample '/[Content_Types].xml' content-types.xml"
show opcdir put sample /_rels/.rels rels.xml
show "opcdir put sample /word/document.xml < document.xml"
show opcdir ls sample
show opcdir ls --json sample
show opcdir cat sample /word/document.xml
show opcdir pack sample sample.docx
show unzip -l sample.docx
show opcdir unpack sample.docx copy
show opcdir rm copy /word/document.xml
show opcdir ls copy
show opcdir cat copy /word/document.xml
