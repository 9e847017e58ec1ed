#!/usr/bin/env bash
# Fails where the POSIX back end, or its portable calls, use a call, flag or
# file only Linux has: those belong in core/src/linux, behind the seam, or
# the back end stops building on macOS and the BSDs.
# Usage: posix-calls.sh CORE_SRC
set -euo pipefail
src=$1
linux_only='<linux/|<sys/(statfs|syscall|sysmacros|vfs)\.h>|\b(renameat2|openat2|statx|getrandom|copy_file_range|fstatfs|statfs|syncfs|makedev|fallocate|sync_file_range|SYS_[a-z0-9_]+|O_PATH|O_TMPFILE|STATX_[A-Z_]+|FICLONE|AT_EMPTY_PATH|RENAME_(EXCHANGE|NOREPLACE|WHITEOUT)|RESOLVE_[A-Z_]+|[A-Z0-9]+_SUPER_MAGIC)\b|/proc/'
found=0
for f in "$src"/posix/* "$src"/portable/*; do
  # Comments may name what the Linux calls do; code may not use them.
  hits=$(sed -e 's://.*$::' "$f" | grep -nE "$linux_only" || true)
  if [ -n "$hits" ]; then
    echo "$hits" | sed "s|^|$f:|"
    found=1
  fi
done
[ "$found" -eq 0 ] || { echo "posix-calls: Linux-only calls above belong behind the seam (core/src/linux)" >&2; exit 1; }
n=$(ls "$src"/posix/* "$src"/portable/* | wc -l)
echo "posix-calls: $n files of the POSIX back end use no Linux-only call"
