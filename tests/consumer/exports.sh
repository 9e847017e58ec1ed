#!/usr/bin/env bash
# A shared library exports the API its public headers declare and nothing
# else: no standard-library or Boost code it instantiates, no private state.
# Usage: exports.sh LIBRARY NAMESPACE HEADER...   (NAMESPACE as in "opc::")
# With OBJDUMP set (x86_64-w64-mingw32-objdump), LIBRARY is a Windows DLL.
set -euo pipefail
lib=$1
ns=$2
shift 2
if [ -n "${OBJDUMP:-}" ]; then
  # A Windows DLL: the names in its export table.
  mapfile -t symbols < <("$OBJDUMP" -p "$lib" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\] (.+)$/\1/p' | c++filt)
else
  mapfile -t symbols < <(nm -DC --defined-only "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }')
fi
# Exported classes and free functions, as the headers mark them.
mapfile -t classes < <(grep -ohE 'class [A-Z_]+_API [A-Za-z_][A-Za-z0-9_]*' "$@" | awk '{ print $3 }' | sort -u)
# Only the first name followed by "(" on each line is the function's.
mapfile -t functions < <(grep -hE '^[A-Z_]+_API ' "$@" | sed -E 's/^[A-Z_]+_API //' |
  grep -oE '^[^(]*\(' | grep -oE '[A-Za-z_][A-Za-z0-9_]*\($' | sed 's/($//' | sort -u)
if [ ${#classes[@]} -eq 0 ] && [ ${#functions[@]} -eq 0 ]; then
  echo "no exported names found in: $*" >&2
  exit 1
fi
join() { local IFS='|'; echo "$*"; }
allowed="^((vtable|typeinfo|typeinfo name) for )?${ns}($(join "${classes[@]}"))(::|$)"
[ ${#functions[@]} -gt 0 ] && allowed="$allowed|^${ns}($(join "${functions[@]}"))(\[abi:cxx11\])?\("
status=0
unexpected=$(printf '%s\n' "${symbols[@]}" | grep -v -E "$allowed" || true)
# The private implementation is hidden even though its class is exported.
private=$(printf '%s\n' "${symbols[@]}" | grep -E '::Impl(::|$)' || true)
if [ -n "$unexpected$private" ]; then
  echo "unexpected exports of $lib:" >&2
  printf '%s\n' "$unexpected" "$private" | grep -v '^$' >&2
  status=1
fi
for name in "${classes[@]}" "${functions[@]}"; do
  # Not grep -q: it stops at the first match, and printf's SIGPIPE would
  # then fail the pipeline under pipefail.
  if ! printf '%s\n' "${symbols[@]}" | grep -E "${ns}([A-Za-z0-9_]+::)?${name}(::|\(|\[|$)" >/dev/null; then
    echo "$lib does not export $name, which its headers declare" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "${#symbols[@]} symbols, all of the API declared in: $*"
exit $status
