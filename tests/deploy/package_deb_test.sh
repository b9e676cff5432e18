#!/usr/bin/env bash
# tests/deploy/package_deb_test.sh SOURCE_DIR BUILD_DIR MAIN: the Debian package as an
# administrator meets it. scripts/package-deb.sh packages MAIN (the packaged form, built
# without a trusted root) and runs lintian; then, in a private mount namespace with scratch
# directories laid over everything dpkg and the package write (/opt, /var/lib with a copy of
# dpkg's and apt's databases, /var/cache, /var/log/dpkg.log and /var/log/apt, the unit directory, /etc/logrotate.d,
# /etc/systemd/system, /usr/share/doc, /usr/share/lintian/overrides), the package is
# installed with apt, its files checked, the installed program run once from
# /var/lib/quillhold/work (a real backup with restic, its report to the SMTPS test server),
# and the package removed and purged. Outside the namespace nothing changes.
# Exit status 77 (skipped) without root or unshare.
set -euo pipefail
source_dir=$1 build=$2 main=$3
scratch=$build/package-deb

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

# What dpkg and the package would change on the machine itself.
machine_state() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' quillhold 2>&1 || true
  md5sum /var/lib/dpkg/status
  local p
  md5sum /var/lib/apt/extended_states 2>/dev/null || true
  for p in /opt/Quillhold /var/lib/quillhold /var/cache/quillhold /lib/systemd/system/quillhold.service \
    /etc/systemd/system/quillhold.service /etc/logrotate.d/quillhold /usr/share/doc/quillhold; do
    if [ -e "$p" ] || [ -L "$p" ]; then echo "present $p"; else echo "absent $p"; fi
  done
}

if [ -z "${QUILLHOLD_DEB_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "SKIP: installing the package needs root and unshare for a private mount namespace"
    exit 77
  fi
  before=$(machine_state)
  status=0
  QUILLHOLD_DEB_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@" || status=$?
  after=$(machine_state)
  [ "$before" = "$after" ] || fail "the machine changed outside the namespace:
$(diff <(echo "$before") <(echo "$after"))"
  exit "$status"
fi

rm -rf "$scratch"
mkdir -p "$scratch/cache"
export XDG_CACHE_HOME=$scratch/cache  # restic's cache
unset DBUS_SESSION_BUS_ADDRESS  # a server: no desktop for the icon

step "scripts/package-deb.sh, with lintian"
bash "$source_dir/scripts/package-deb.sh" --main "$main" --out "$scratch/out" >"$scratch/package.log" 2>&1 ||
  fail "package-deb.sh: $(cat "$scratch/package.log")"
cat "$scratch/package.log"
grep -qx "lintian: no error" "$scratch/package.log" || fail "lintian did not pass"
! grep -q '^E: ' "$scratch/package.log" || fail "lintian reported an error"
deb=$(ls "$scratch"/out/quillhold_6.0-1_*.deb)

step "scratch directories over what dpkg and the package write"
lay_over() {  # lay_over DIR [copy]: a scratch directory over DIR, a copy of it with "copy"
  local over=$scratch/root$1
  mkdir -p "$over"
  [ "${2:-}" != copy ] || cp -a "$1/." "$over/"
  mount --bind "$over" "$1"
}
mkdir -p "$scratch/root/var/lib"
cp -a /var/lib/dpkg /var/lib/apt "$scratch/root/var/lib/"
mount --bind "$scratch/root/var/lib" /var/lib
lay_over /opt
lay_over /var/cache
mkdir -p /var/cache/apt/archives/partial
lay_over /var/log/apt
lay_over /usr/lib/systemd/system copy
lay_over /etc/systemd/system copy
lay_over /etc/logrotate.d copy
lay_over /usr/share/doc
lay_over /usr/share/lintian/overrides
: >"$scratch/dpkg.log"
mount --bind "$scratch/dpkg.log" /var/log/dpkg.log

step "apt install ./quillhold_6.0-1_*.deb, as the README says"
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive apt-get install -y \
  "./$(basename "$deb")") >"$scratch/install.log" 2>&1 ||
  fail "apt install: $(cat "$scratch/install.log")"
cat "$scratch/install.log"
grep -q "systemctl enable --now quillhold" "$scratch/install.log" ||
  fail "the package's message does not name systemctl enable --now quillhold"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' quillhold)" = "ii " ] || fail "not installed"

# path, type (f file, d directory, l link to), mode or link target
while read -r path type want; do
  case $type in
    f) [ -f "$path" ] || fail "$path is not a file" ;;
    d) [ -d "$path" ] || fail "$path is not a directory" ;;
    l) [ "$(readlink "$path")" = "$want" ] || fail "$path links to $(readlink "$path"), not $want"
       continue ;;
  esac
  [ "$(stat -c %a "$path")" = "$want" ] || fail "$path has mode $(stat -c %a "$path"), not $want"
  [ "$(stat -c %U:%G "$path")" = root:root ] || fail "$path is not root's"
done <<'FILES'
/opt/Quillhold d 755
/opt/Quillhold/main f 755
/lib/systemd/system/quillhold.service f 644
/etc/logrotate.d/quillhold f 644
/var/lib/quillhold d 750
/var/lib/quillhold/work d 750
/var/lib/quillhold/work/quillhold_linux_64 l /usr/bin/restic
/usr/share/doc/quillhold/examples/config.json f 644
FILES
# Not active until the administrator puts it in place; no trusted root in this build.
[ ! -e /var/lib/quillhold/config.json ] || fail "the package installed an active configuration"
[ ! -e /opt/Quillhold/root.json ] || fail "a root.json without --root"

depends=$(dpkg-query -W -f='${Depends}' quillhold)
echo "Depends: $depends"
depended=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for want in libc6 libstdc++6 libcurl4 libssl3 libarchive13 libsdbus-c++1 restic; do
  grep -qxF "$want" <<<"$depended" || fail "Depends lacks $want: $depends"
done
[ "$(dpkg-query -W -f='${Recommends}' quillhold)" = logrotate ] || fail "Recommends: more than logrotate"

systemd-analyze verify /lib/systemd/system/quillhold.service >"$scratch/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
[ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"

step "the example configuration passes --self-test"
mkdir -p "$scratch/example/work"
cp /usr/share/doc/quillhold/examples/config.json "$scratch/example/config.json"
chmod 600 "$scratch/example/config.json"
(cd "$scratch/example/work" && /opt/Quillhold/main --self-test) >"$scratch/self-test.out" 2>&1 ||
  fail "--self-test of the example: $(cat "$scratch/self-test.out")"
grep -qx "Quillhold 6.0" "$scratch/self-test.out" || fail "--self-test: $(cat "$scratch/self-test.out")"

step "the installed program, run once from /var/lib/quillhold/work"
sh "$source_dir/tests/smtp/make_test_ca.sh" "$scratch/ca"
/usr/bin/python3 "$source_dir/tests/smtp/smtp_test_server.py" "$scratch/ca/server.pem" \
  "$scratch/ca/server.key" "$scratch/mail.jsonl" "$scratch/mail.ready" >"$scratch/mail.log" 2>&1 &
mail_pid=$!
service_pid=""
cleanup() {
  [ -z "$service_pid" ] || kill -KILL "$service_pid" 2>/dev/null || true
  kill "$mail_pid" 2>/dev/null || true
}
trap cleanup EXIT
for ((i = 0; i < 300; i++)); do [ -s "$scratch/mail.ready" ] && break; sleep 0.1; done
smtp_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$scratch/mail.ready")
mkdir -p "$scratch/data"
echo "Angebot für Müller & Söhne" >"$scratch/data/angebot.txt"
password=$(head -c 18 /dev/urandom | base64)
RESTIC_PASSWORD=$password restic init --quiet -r "$scratch/restic-repo"
python3 - "$scratch" "$password" "$smtp_port" >/var/lib/quillhold/config.json <<'PY'
import json, sys
scratch, password, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
config = json.load(open("/usr/share/doc/quillhold/examples/config.json"))
config["LOG_LEVEL"] = "INFO"
config["MAIL"].update({"SMTP_SERVER": "localhost", "SMTP_PORT": port,
                       "SENDER": "quillhold@example.test", "DESTINATION": "admin@example.test",
                       "USERNAME": "backup@example.test", "PASSWORD": "s3cret-Pässwort"})
repo = config["REPOSITORIES"][0]
repo.update({"REPO_URL": scratch + "/restic-repo", "RESTIC_PASSWORD": password,
             "FILES_TO_BACKUP": scratch + "/data"})
json.dump(config, sys.stdout, ensure_ascii=False, indent=2)
PY
chmod 600 /var/lib/quillhold/config.json
(cd /var/lib/quillhold/work && exec env SSL_CERT_FILE="$scratch/ca/ca.pem" /opt/Quillhold/main) \
  >"$scratch/service.out" 2>"$scratch/service.err" &
service_pid=$!
for ((i = 0; i < 1200; i++)); do
  grep -q '"event": "DATA"' "$scratch/mail.jsonl" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$service_pid" 2>/dev/null || true
service_status=0
wait "$service_pid" || service_status=$?
service_pid=""
[ "$service_status" = 0 ] || fail "the service ended with $service_status: $(cat "$scratch/service.err")"
grep -q '"event": "DATA"' "$scratch/mail.jsonl" || fail "no mail: $(cat "$scratch/service.err")"
grep -q 'Backupreport Büro' "$scratch/mail.jsonl" || fail "the mail is not the report"
[ "$(RESTIC_PASSWORD=$password restic -r "$scratch/restic-repo" snapshots --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 1 ] ||
  fail "no snapshot in the repository"
grep -q "Job: Büro" "$scratch/service.out" || fail "no Job line"
log=/var/lib/quillhold/backup.log
grep -q "INFO \[quillhold\] Update-Prüfungen sind abgeschaltet: dieser Build trägt keine vertrauenswürdigen Root-Metadaten (/opt/Quillhold/root.json)." "$log" ||
  fail "no INFO that update checks are off: $(cat "$log")"
! grep -q "ERROR" "$log" || fail "the run logged an ERROR: $(grep ERROR "$log")"
! grep -qF "$password" "$scratch/service.out" "$scratch/service.err" "$log" ||
  fail "the restic password reached the output"

step "a self-updated newer program, and the package installed again"
# What the self-update does to dpkg's files: it copies a new main over the installed one.
cp /opt/Quillhold/main "$scratch/main-6.0"
printf '#!/bin/sh\necho "Quillhold 6.1"\n' >/opt/Quillhold/main
dpkg -V quillhold >"$scratch/verify-dpkg.out" 2>&1 || true
grep -q '^..5......  */opt/Quillhold/main$' "$scratch/verify-dpkg.out" ||
  fail "dpkg -V: $(cat "$scratch/verify-dpkg.out")"
dpkg -i "$deb" >"$scratch/reinstall.log" 2>&1 || fail "dpkg -i again: $(cat "$scratch/reinstall.log")"
grep -q "holds Quillhold 6.1, updated by itself" "$scratch/reinstall.log" ||
  fail "installing 6.0 over 6.1 said nothing: $(cat "$scratch/reinstall.log")"
cmp -s /opt/Quillhold/main "$scratch/main-6.0" || fail "the package's program is not back"
dpkg -V quillhold || fail "dpkg -V after the package went over it again"

step "dpkg -r"
mkdir -p /opt/Quillhold/update_cache/metadata  # as the update checks leave it
echo '{}' >/opt/Quillhold/update_cache/metadata/root.json
dpkg -r quillhold >"$scratch/remove.log" 2>&1 || fail "dpkg -r: $(cat "$scratch/remove.log")"
for gone in /opt/Quillhold/main /lib/systemd/system/quillhold.service /var/lib/quillhold/work/quillhold_linux_64; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "dpkg -r left $gone"
done
for kept in /var/lib/quillhold/config.json /var/lib/quillhold/backup.log /etc/logrotate.d/quillhold \
  /opt/Quillhold/update_cache/metadata/root.json; do
  [ -e "$kept" ] || fail "dpkg -r removed $kept"
done
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' quillhold)" = "rc " ] || fail "not in state rc after dpkg -r"

step "dpkg --purge"
dpkg --purge quillhold >"$scratch/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$scratch/purge.log")"
for gone in /var/lib/quillhold /opt/Quillhold /etc/logrotate.d/quillhold /usr/share/doc/quillhold; do
  [ ! -e "$gone" ] || fail "dpkg --purge left $gone"
done
! dpkg-query -W quillhold >/dev/null 2>&1 || fail "dpkg still knows the package after --purge"
echo "PASSED"
