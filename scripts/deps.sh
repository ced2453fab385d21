#!/usr/bin/env bash
# Installs the Debian packages the suite builds, tests and runs with, when any is missing.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ pkg-config python3
  googletest libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev lld
  libexpat1-dev libhidapi-dev libusb-1.0-0-dev libudev-dev
  nlohmann-json3-dev libedit-dev libunicorn-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi gdb-multiarch openocd iproute2
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
