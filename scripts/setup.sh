#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# or the packages given. Idempotent: does nothing when every package is
# already installed. Usage: setup.sh [PACKAGE...]
set -euo pipefail

packages=("$@")
[ "${#packages[@]}" -gt 0 ] || packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libzip-dev zlib1g-dev libdeflate-dev zipcmp zip unzip strace patch libarchive-tools 7zip
  libxml2-dev libxml2-utils libssl-dev git
  clang libclang-rt-14-dev clang-tidy
  python3 python3-docx python3-openpyxl
  man-db groff-base
  exfatprogs exfat-fuse fusefat dosfstools e2fsprogs btrfs-progs util-linux
  libreoffice-calc-nogui libreoffice-writer-nogui libreoffice-impress-nogui python3-uno
)

missing=()
for p in "${packages[@]}"; do
  # Installed, even with its triggers still to run (another install in progress).
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -Eq 'install ok (installed|triggers-pending|triggers-awaited)'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another install may hold dpkg's lock for a while: wait for it rather than fail.
wait_lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${wait_lock[@]}" update -qq
$sudo apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
