#!/usr/bin/env bash
# Installs what is needed, builds, and runs Quillhold in the foreground on a ready demo set-up
# in ./demo (kept between runs): a local restic repository, a folder of sample files, a
# configuration that backs them up every minute, and a local mail server (SMTP over TLS on a
# free loopback port, with a certificate authority of the demo's own) that stores every report
# it receives in demo/mail/. The service pings a watcher around every run (the demo's update
# server answers on /ping/ and prints each ping) and writes its status files to demo/status/.
# A second repository, "Ablage", backs up a folder that appears only after its first run:
# that run fails on purpose, the next one succeeds. The development update repository
# (bin/dev_repository) is made with the release tool and publishes this version, served over
# HTTPS on loopback, so the update check finds nothing newer. Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/install-deps.sh demo
cmake --preset release
cmake --build --preset release -j"$(nproc)" --target main quillhold_release_tool

demo=$top/demo
mkdir -p "$demo/work" "$demo/data/Dokumente"
umask 077
if [ ! -f "$demo/config.json" ]; then
  password=$(head -c 18 /dev/urandom | base64)
  RESTIC_PASSWORD=$password restic init --quiet -r "$demo/repo"
  echo "Angebot für Müller & Söhne" > "$demo/data/Dokumente/angebot.txt"
  head -c 2000000 /dev/urandom > "$demo/data/Dokumente/scan.pdf"
  echo "temporary" > "$demo/data/Dokumente/~lock.tmp"
  cat > "$demo/config.json" <<JSON
{
  "LOG_LEVEL": "INFO",
  "ALERTS": {},
  "STATUS_DIR": "$demo/status",
  "REPOSITORIES": [
    {
      "REPO_NAME": "Demo",
      "REPO_URL": "$demo/repo",
      "REPO_BACKEND": "LOCAL",
      "RESTIC_PASSWORD": "$password",
      "RESTIC_PACK_SIZE": "16",
      "FILES_TO_BACKUP": "$demo/data",
      "EXCLUDE_FILES": "*.tmp",
      "BACKUP_INTERVAL": 1,
      "AWS_ACCESS_KEY_ID": null,
      "AWS_SECRET_ACCESS_KEY": null,
      "REST_USER": null,
      "REST_PASSWORD": null
    }
  ]
}
JSON
fi

# The development update repository, made once with the release tool. It publishes this
# version, so the update check finds nothing newer; its metadata is re-signed before it
# expires.
release_tool=$top/build/deploy/quillhold-release
version=$(sed -n 's/^QUILLHOLD_VERSION:STRING=//p' "$top/build/CMakeCache.txt")
repo_dir=$(sed -n 's/^REPO_DIR=//p' "$top/deploy/repo_settings")
dev_repository=$(cd "$top/deploy" && mkdir -p "$repo_dir" && cd "$repo_dir" && pwd)
if [ ! -f "$dev_repository/metadata/root.json" ]; then
  rm -rf "$dev_repository"
  "$release_tool" init >/dev/null
  # A development run's update cache trusts the root it copied first: a new repository
  # needs the new one.
  rm -rf "$top/bin/Quillhold/update_cache/metadata"
fi
if ! "$release_tool" status | grep -qF "Quillhold-$version.tar.gz"; then
  rm -rf "$demo/release"
  cmake --install "$top/build" --prefix "$demo/release" --strip >/dev/null
  "$release_tool" add "$demo/release" --version "$version" --change "Demo-Version" >/dev/null
fi
"$release_tool" renew --within 3 >/dev/null

# The demo's mail and update servers; the update server is the ping watcher too. Their
# certificate authority is trusted by the demo's service only (SSL_CERT_FILE below), never by
# the machine.
[ -f "$demo/ca/server.pem" ] || sh "$top/tests/smtp/make_test_ca.sh" "$demo/ca" 3650
[ -f "$demo/mail-password" ] || head -c 18 /dev/urandom | base64 > "$demo/mail-password"
mail_user=bericht@demo.test
update_pid=""
ablage_pid=""
rm -f "$demo/mail-port" "$demo/update-port"
DEMO_MAIL_USER=$mail_user DEMO_MAIL_PASSWORD=$(cat "$demo/mail-password") \
  /usr/bin/python3 "$top/scripts/demo_mail_server.py" "$demo/ca/server.pem" "$demo/ca/server.key" \
  "$demo/mail" "$demo/mail-port" &
mail_pid=$!
stop_helpers() {
  local pid
  for pid in "$mail_pid" $update_pid $ablage_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_helpers EXIT
/usr/bin/python3 "$top/scripts/demo_update_server.py" "$demo/ca/server.pem" "$demo/ca/server.key" \
  "$dev_repository" "$demo/update-port" "$demo/update-server.log" &
update_pid=$!
for file in mail-port update-port; do
  for _ in $(seq 300); do [ -f "$demo/$file" ] && break; sleep 0.1; done
  [ -f "$demo/$file" ] || { echo "the demo's server for $file did not start" >&2; exit 1; }
done

# MAIL and HEARTBEAT_URL point at this run's ports, STATUS_DIR and ALERTS are set, and the
# second repository, "Ablage", is there (the rest of the configuration stays as it is, so a
# demo/config.json of an older demo goes on working).
/usr/bin/python3 - "$demo" "$(cat "$demo/mail-port")" "$mail_user" "$demo/mail-password" \
  "$(cat "$demo/update-port")" <<'PY'
import json, os, subprocess, sys
demo, port, user, password_file, update_port = sys.argv[1:]
path = os.path.join(demo, "config.json")
with open(path, encoding="utf-8") as f:
    config = json.load(f)
config["MAIL"] = {"SMTP_SERVER": "localhost", "SMTP_PORT": int(port),
                  "SENDER": "quillhold@demo.test", "DESTINATION": "admin@demo.test",
                  "USERNAME": user, "PASSWORD": open(password_file).read().strip()}
config.setdefault("ALERTS", {})
config["HEARTBEAT_URL"] = "https://localhost:%s/ping/" % update_port
config.setdefault("STATUS_DIR", os.path.join(demo, "status"))
repos = config["REPOSITORIES"]
if not any(r.get("REPO_NAME") == "Ablage" for r in repos):
    password = repos[0]["RESTIC_PASSWORD"]
    repo = os.path.join(demo, "repo-ablage")
    if not os.path.exists(os.path.join(repo, "config")):
        subprocess.run(["restic", "init", "--quiet", "-r", repo], check=True,
                       env=dict(os.environ, RESTIC_PASSWORD=password))
    repos.append({"REPO_NAME": "Ablage", "REPO_URL": repo, "REPO_BACKEND": "LOCAL",
                  "RESTIC_PASSWORD": password, "RESTIC_PACK_SIZE": "16",
                  "FILES_TO_BACKUP": os.path.join(demo, "ablage"), "EXCLUDE_FILES": "",
                  "BACKUP_INTERVAL": 1, "AWS_ACCESS_KEY_ID": None,
                  "AWS_SECRET_ACCESS_KEY": None, "REST_USER": None, "REST_PASSWORD": None})
with open(path + ".tmp", "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2, ensure_ascii=False)
os.replace(path + ".tmp", path)
PY

ln -sf "$(command -v restic)" "$demo/work/quillhold_linux_64"
date > "$demo/data/Dokumente/zuletzt-gestartet.txt"

# "Ablage" backs up demo/ablage, which appears only once its first run has failed (as a
# share that is not mounted yet would): the next run, a minute later, succeeds.
rm -rf "$demo/ablage"
touch "$demo/backup.log"
log_start=$(($(wc -l <"$demo/backup.log") + 1))
(
  for _ in $(seq 1200); do
    tail -n "+$log_start" "$demo/backup.log" | grep -q "Repo Ablage: restic endete" && break
    sleep 0.1
  done
  mkdir -p "$demo/ablage"
  echo "Protokoll der Sitzung vom $(date +%d.%m.%Y)" > "$demo/ablage/protokoll.txt"
) &
ablage_pid=$!

echo "Demo in $demo: configuration $demo/config.json, log $demo/backup.log."
echo "Reports go to the demo mail server on localhost:$(cat "$demo/mail-port") and are stored in $demo/mail/ (NNNN.eml as received, NNNN.txt decoded)."
echo "Updates: $dev_repository (version $version published) on https://localhost:$(cat "$demo/update-port")/quillhold/linux/."
echo "Heartbeats: every run pings the demo's watcher on https://localhost:$(cat "$demo/update-port")/ping/ (lines \"Demo-Wächter: ...\")."
echo "Status files: $demo/status/quillhold-status.json and $demo/status/quillhold.prom, rewritten at start-up, after every run and update check, and every 15 minutes."
echo "A failing repository is shown on purpose: \"Ablage\" backs up $demo/ablage, which appears only after its first run; that run fails (ERROR lines below), the next one, a minute later, succeeds; the alert mails say so."
echo "Ctrl+C ends it."
cd "$demo/work"
SSL_CERT_FILE="$demo/ca/ca.pem" QUILLHOLD_UPDATE_HOST="localhost:$(cat "$demo/update-port")" \
  "$top/build/src/main"
