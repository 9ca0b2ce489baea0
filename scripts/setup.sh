#!/usr/bin/env bash
# Installs everything the build, the tests and the simulated flight need on a
# fresh Debian 12 machine. Run as root or through sudo; safe to run again: it
# only installs what is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# Where the board's armel zlib and libiw are unpacked for the cross build.
ARMEL_SYSROOT="${KELVANE_ARMEL_SYSROOT:-/opt/kelvane/armel-sysroot}"

host_pkgs=(
  build-essential g++ clang lld libclang-rt-14-dev clang-format clang-tidy
  cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev valgrind
  zlib1g-dev libiw-dev
  gcc-arm-linux-gnueabi g++-arm-linux-gnueabi qemu-user
  iproute2 util-linux procps python3
)
# The board libraries for the cross build. They are unpacked, not installed:
# armel packages installed beside the host's would have to match the host's
# exact library versions, which the archive does not promise.
armel_debs=(zlib1g zlib1g-dev libiw30 libiw-dev)

missing=()
for p in "${host_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

stamp="$ARMEL_SYSROOT/.unpacked"
if [ ! -f "$stamp" ]; then
  echo "setup: unpacking the armel zlib and libiw into $ARMEL_SYSROOT"
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    $SUDO dpkg --add-architecture armel
    updated=0
  fi
  apt_update
  work=$(mktemp -d)
  chmod 755 "$work"
  (
    cd "$work"
    for p in "${armel_debs[@]}"; do
      apt-get download "$p:armel" >/dev/null 2>&1 || $SUDO apt-get download "$p:armel"
    done
  )
  $SUDO mkdir -p "$ARMEL_SYSROOT"
  for deb in "$work"/*.deb; do
    $SUDO dpkg -x "$deb" "$ARMEL_SYSROOT"
  done
  $SUDO touch "$stamp"
  rm -rf "$work"
fi
