#!/usr/bin/env bash
# Installs the Debian packages the node builds and tests with, and only those
# that are missing. Safe to run again: with everything present it does nothing.
# With the argument "fuzz" it adds what the fuzz targets need (clang and its
# libFuzzer runtime), which the rest of the build does not.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libssl-dev libsecp256k1-dev libleveldb-dev libsodium-dev liblz4-dev libminiupnpc-dev
  libboost-dev libboost-date-time-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd
  iproute2 util-linux
)
fuzz_packages=(clang libclang-rt-14-dev)

case "${1:-}" in
  "") ;;
  fuzz) packages+=("${fuzz_packages[@]}") ;;
  *) echo "usage: $0 [fuzz]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
