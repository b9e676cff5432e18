#!/usr/bin/env bash
# Installs the Debian packages Quillhold needs. Idempotent; run as root (or through sudo) on
# Debian 12.
#   scripts/install-deps.sh demo          what building Quillhold and scripts/demo.sh need
#   scripts/install-deps.sh demo-update   that, and nginx for scripts/demo-update.sh
#   scripts/install-deps.sh test          all of that, and everything the tests need (the default)
# Installing a server package (sshd, nginx) would start it as a system service on Debian; the
# tests start their own servers on loopback, so the test profile installs them without
# letting them start, and leaves them disabled.
set -euo pipefail

profile=${1:-test}
case $profile in demo | demo-update | test) ;; *)
  echo "usage: scripts/install-deps.sh [demo|demo-update|test]" >&2
  exit 2
  ;;
esac

packages=(
  # build (the configuration also looks for the test and benchmark libraries)
  build-essential cmake pkg-config
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libsdbus-c++-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the demo: restic, its mail and update servers (Python), their throw-away CA (openssl)
  restic openssl ca-certificates python3 python3-aiosmtpd
)
# Servers that Debian would start as system services when they are installed.
servers=()
if [ "$profile" = demo-update ]; then
  packages+=(util-linux)  # unshare: the demo's /opt is a private mount
  servers=(nginx-light)   # serves the update repository on loopback
fi
if [ "$profile" = test ]; then
  packages+=(
    jq bc dbus dbus-daemon procps
    time  # /usr/bin/time -v: peak memory in the TUF download benchmark
    logrotate  # the log-rotation test and the README's rotation command
    lintian  # the Debian package's check (scripts/package-deb.sh), in its test
    # the backends' test servers (S3 comes from npm, see tests/backends/s3rver)
    openssh-client rclone
    util-linux  # unshare: tests that need /opt or a tmpfs use a private mount namespace
    curl  # the download benchmark's baseline
    # Windows: cross compiler, wine to run the tests, a display for the tray test;
    # OpenSSL, curl, libarchive and friends are built from Debian's sources
    # (scripts/windows-deps.sh), which needs dpkg-dev for apt-get source.
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
    wine wine64 xvfb xauth zip unzip dpkg-dev perl make
  )
  servers=(
    openssh-server  # the SFTP backend's test server
    nginx-light     # the HTTPS update server of the update end-to-end tests
    # the status files: promtool checks them and the alerting rules, node_exporter serves them
    prometheus prometheus-node-exporter
  )
  # Node.js and npm (the TUF interoperability tests) come from the machine when it has
  # them; Debian's packages only when it does not.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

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
if [ "$profile" = test ] && add_deb_src; then need_update=1; fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
missing_servers=()
for p in "${servers[@]}"; do installed "$p" || missing_servers+=("$p"); done
if [ "${#missing[@]}" -gt 0 ] || [ "${#missing_servers[@]}" -gt 0 ] || [ "$need_update" = 1 ]; then
  $SUDO apt-get update
fi
apt_install() {
  echo "installing: $*"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends "$@"
}
[ "${#missing[@]}" -eq 0 ] || apt_install "${missing[@]}"

# The servers: while they are installed, a policy-rc.d of ours forbids every service start
# (invoke-rc.d asks it); a policy-rc.d the machine already has is left as it is and obeyed.
if [ "${#missing_servers[@]}" -gt 0 ]; then
  policy=/usr/sbin/policy-rc.d
  ours=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# quillhold install-deps.sh: no service starts while it installs\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    ours=1
  fi
  status=0
  apt_install "${missing_servers[@]}" || status=$?
  if [ -n "$ours" ] && grep -q "quillhold install-deps.sh" "$policy"; then $SUDO rm -f "$policy"; fi
  [ "$status" = 0 ] || exit "$status"
  # Not started at boot either, where systemd runs the machine; and stopped, where the
  # machine's own policy let them start.
  for p in "${missing_servers[@]}"; do
    case $p in
      openssh-server) units="ssh.service ssh.socket" init=ssh ;;
      nginx-light) units="nginx.service" init=nginx ;;
      prometheus) units="prometheus.service" init=prometheus ;;
      prometheus-node-exporter) units="prometheus-node-exporter.service" init=prometheus-node-exporter ;;
    esac
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
      # shellcheck disable=SC2086
      $SUDO systemctl disable --now $units >/dev/null 2>&1 || true
    elif [ -z "$ours" ] && [ -x "/etc/init.d/$init" ]; then
      $SUDO "/etc/init.d/$init" stop >/dev/null 2>&1 || true
    fi
  done
fi
