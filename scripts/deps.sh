#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it only
# touches apt when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format ccache
  # the fuzz targets (libFuzzer needs clang; clang-14 cannot read libstdc++ 12's <expected>)
  clang-16 libclang-rt-16-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libexpat1-dev
  libsecret-1-dev libglib2.0-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and tools
  python3 python3-zeroconf openssl curl iproute2 jq nginx-light media-types usbmuxd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
