#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing, then
# builds the default preset. Safe to run again; quiet when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

# dnsmasq-base is the DNS and DHCP peer of the name-service tests: the
# program alone (the dnsmasq package would also install and start a system
# service).
# libsqlite3-dev and liblmdb-dev: the peers of the storage benchmark
# (bench/peers) only; libxml2-dev and libxml2-utils: the reference XPath of
# the query tests only. The engine never links them. lld links
# every preset's programs and libraries.
packages=(cmake ninja-build g++ clang lld libclang-rt-14-dev ccache libgtest-dev libgmock-dev
          libbenchmark-dev clang-format clang-tidy unicode-data iproute2 dnsmasq-base
          libsqlite3-dev liblmdb-dev libxml2-dev libxml2-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/ccache-tolvar}"
# Paths below the checkout are hashed relative to it, so a fresh clone in
# another directory still finds its objects in the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"
ccache --max-size=5G >/dev/null 2>&1 || true

cmake --preset default >/dev/null
cmake --build --preset default
