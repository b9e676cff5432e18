#!/usr/bin/env bash
# Installs what is needed, builds, and runs Quillhold in the foreground on a ready demo set-up
# in ./demo (kept between runs): a local restic repository, a folder of sample files, a
# configuration that backs them up every minute, and a local mail server (SMTP over TLS on a
# free loopback port, with a certificate authority of the demo's own) that stores every report
# it receives in demo/mail/. Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/install-deps.sh demo
cmake --preset release
cmake --build --preset release -j"$(nproc)" --target main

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

# The demo's mail server. Its certificate authority is trusted by the demo's service only
# (SSL_CERT_FILE below), never by the machine.
[ -f "$demo/ca/server.pem" ] || sh "$top/tests/smtp/make_test_ca.sh" "$demo/ca" 3650
[ -f "$demo/mail-password" ] || head -c 18 /dev/urandom | base64 > "$demo/mail-password"
mail_user=bericht@demo.test
rm -f "$demo/mail-port"
DEMO_MAIL_USER=$mail_user DEMO_MAIL_PASSWORD=$(cat "$demo/mail-password") \
  /usr/bin/python3 "$top/scripts/demo_mail_server.py" "$demo/ca/server.pem" "$demo/ca/server.key" \
  "$demo/mail" "$demo/mail-port" &
mail_pid=$!
trap 'kill "$mail_pid" 2>/dev/null || true; wait "$mail_pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do [ -f "$demo/mail-port" ] && break; sleep 0.1; done
[ -f "$demo/mail-port" ] || { echo "the demo mail server did not start" >&2; exit 1; }
# MAIL points at this run's port (the rest of the configuration stays as it is).
/usr/bin/python3 - "$demo/config.json" "$(cat "$demo/mail-port")" "$mail_user" "$demo/mail-password" <<'PY'
import json, os, sys
path, port, user, password_file = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    config = json.load(f)
config["MAIL"] = {"SMTP_SERVER": "localhost", "SMTP_PORT": int(port),
                  "SENDER": "quillhold@demo.test", "DESTINATION": "admin@demo.test",
                  "USERNAME": user, "PASSWORD": open(password_file).read().strip()}
with open(path + ".tmp", "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2, ensure_ascii=False)
os.replace(path + ".tmp", path)
PY

ln -sf "$(command -v restic)" "$demo/work/quillhold_linux_64"
date > "$demo/data/Dokumente/zuletzt-gestartet.txt"
echo "Demo in $demo: configuration $demo/config.json, log $demo/backup.log."
echo "Reports go to the demo mail server on localhost:$(cat "$demo/mail-port") and are stored in $demo/mail/ (NNNN.eml as received, NNNN.txt decoded). Ctrl+C ends it."
cd "$demo/work"
SSL_CERT_FILE="$demo/ca/ca.pem" "$top/build/src/main"
