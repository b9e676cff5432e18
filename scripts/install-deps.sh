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
  # the backends' test servers (S3 comes from npm, see tests/backends/s3rver)
  openssh-server openssh-client rclone
  util-linux  # unshare: the full-disk test mounts its tmpfs in a private mount namespace
  nginx-light  # the HTTPS update server of the update end-to-end tests
  curl  # the download benchmark's baseline
  logrotate  # the rotation test runs deploy/logrotate/quillhold with logrotate -f
  # Windows: cross compiler, wine to run the tests, a display for the tray test;
  # OpenSSL, curl, libarchive and friends are built from Debian's sources
  # (scripts/windows-deps.sh), which needs dpkg-dev for apt-get source.
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64 xvfb xauth zip unzip dpkg-dev perl make
)
# Node.js and npm (the TUF interoperability tests) come from the machine when it has
# them; Debian's packages only when it does not.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Source packages for the Windows libraries: a deb-src entry for every archive the
# machine already fetches binaries from (Debian's own suites only).
add_deb_src() {
  local src=/etc/apt/sources.list.d/debian.sources
  local out=/etc/apt/sources.list.d/quillhold-deb-src.sources
  if [ -f "$src" ]; then
    [ -f "$out" ] && return 1
    sed -e 's/^Types:.*/Types: deb-src/' "$src" | $SUDO tee "$out" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    out=/etc/apt/sources.list.d/quillhold-deb-src.list
    [ -f "$out" ] && return 1
    grep -E '^deb [^ ]*(debian|security)' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee "$out" >/dev/null
  else
    return 1
  fi
}
need_update=0
add_deb_src && need_update=1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" = 1 ]; then
  $SUDO apt-get update
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi
