#!/usr/bin/env bash
# Installs every Debian package Quillhold needs to build, test and run the demo.
# Idempotent; run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libsdbus-c++-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  restic jq bc openssl ca-certificates python3 python3-aiosmtpd
  dbus dbus-daemon procps
  time  # /usr/bin/time -v: peak memory in the TUF download benchmark
  nginx-light  # the HTTPS update server of the update end-to-end tests
  curl  # the download benchmark's baseline
)
# Node.js and npm (the TUF interoperability tests) come from the machine when it has
# them; Debian's packages only when it does not.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
