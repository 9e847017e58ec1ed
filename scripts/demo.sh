#!/usr/bin/env bash
# Sets up, builds everything in build/, then runs opcdir on a sample package
# it makes in a temporary folder, showing each command and what it prints.
# Usage: demo.sh [--keep DIR]   (--keep makes the sample in DIR and keeps it)
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
Usage: bash scripts/demo.sh [--keep DIR]
Installs what the build needs (scripts/setup.sh), builds everything in build/,
then runs opcdir on a sample package made in a temporary folder, removed at
the end. --keep DIR makes the sample in DIR (new or empty) and keeps it.
EOF_USAGE
}
keep=""
while [ $# -gt 0 ]; do
  case $1 in
  --keep)
    [ $# -ge 2 ] || { echo "demo.sh: --keep needs a folder (see 'bash scripts/demo.sh --help')" >&2; exit 2; }
    keep=$2
    shift 2
    ;;
  --keep=*) keep=${1#--keep=}; shift ;;
  -h | --help) usage; exit 0 ;;
  *) echo "demo.sh: unknown argument '$1' (see 'bash scripts/demo.sh --help')" >&2; exit 2 ;;
  esac
done
if [ -n "$keep" ]; then
  # Never mixed with what a folder already holds, so nothing of it is lost.
  if [ -e "$keep" ] && { [ ! -d "$keep" ] || [ -n "$(ls -A "$keep")" ]; }; then
    echo "demo.sh: $keep is not an empty folder; name a new or empty one for --keep" >&2
    exit 2
  fi
  mkdir -p "$keep"
  keep=$(cd "$keep" && pwd)
fi

cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
log=$(mktemp)
work=""
# The build's log always goes; the sample unless --keep named its folder.
cleanup() {
  rm -f "$log"
  if [ -z "$keep" ] && [ -n "$work" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
# Runs a build step with its output in the log, printing how far it got every
# ten seconds; on failure the log is shown.
quietly() {
  "$@" >"$log" 2>&1 &
  local pid=$! waited=0 status=0 step
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    if [ $((waited % 10)) -eq 0 ]; then
      step=$(grep -oE '^\[ *[0-9]+(%|/[0-9]+)\]' "$log" | tail -n 1 | tr -d '[] ' || true)
      echo "   ... still building after ${waited} s${step:+ ($step done)}"
    fi
  done
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then cat "$log"; exit 1; fi
}
echo "== configure and build (build/) on $jobs cores: a few minutes the first time, seconds after"
quietly cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
quietly cmake --build build -j "$jobs"
echo "   built: build/tools/opcdir, and the libraries in build/"

bin="$PWD/build/tools/opcdir"
if [ -n "$keep" ]; then
  work=$keep
else
  work=$(mktemp -d)
fi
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
echo
echo "== the last command fails on purpose: the part was just removed from copy"
show opcdir cat copy /word/document.xml

echo
if [ -n "$keep" ]; then
  echo "== the sample is kept in $work (sample/, copy/, sample.docx and the three files put into sample)"
else
  echo "== done; the sample folder is removed (bash scripts/demo.sh --keep DIR keeps it)"
fi
