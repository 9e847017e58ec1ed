#!/usr/bin/env bash
# The folder package's shared library exports its one class and nothing else.
set -euo pipefail
lib=$1
unexpected=$(nm -DC --defined-only "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' |
  grep -v -E '^((vtable|typeinfo|typeinfo name) for )?opc::fspackage::FileSystemPhysicalPackage(::|$)' || true)
count=$(nm -DC --defined-only "$lib" | grep -c 'opc::fspackage::FileSystemPhysicalPackage' || true)
if [ -n "$unexpected" ] || [ "$count" -eq 0 ]; then
  echo "unexpected exports of $lib:" >&2
  echo "$unexpected" >&2
  exit 1
fi
echo "$count symbols, all of FileSystemPhysicalPackage"
