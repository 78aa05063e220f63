#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the gateway need.
# Idempotent: asks dpkg first and only calls apt-get for what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache git mold
  ca-certificates  # the system roots: the gateway refuses to start without them
  libboost1.81-dev libboost-url1.81-dev libre2-dev libssl-dev libfmt-dev nlohmann-json3-dev libgnutls28-dev
  libprotobuf-dev protobuf-compiler libjemalloc-dev
  libnghttp2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets python3-h2 curl openssl jq
  clang-16 libclang-rt-16-dev clang-format-16
  libngtcp2-dev libngtcp2-crypto-gnutls-dev
  ngtcp2-client ngtcp2-server  # gtlsclient and gtlsserver, the reference QUIC peers
  haproxy python3-protobuf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Servers among the packages (haproxy, ngtcp2-server) must not start as system services: the tests run
# them in the foreground on loopback. A policy that refuses every start-up, for the
# duration of the install only, unless the machine already has a policy of its own.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=true
fi
remove_policy() { if [ "$own_policy" = true ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
trap remove_policy EXIT
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
