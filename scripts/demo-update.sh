#!/usr/bin/env bash
# Shows the whole update road in ./demo-update (rebuilt on every run; 6.0 and 6.1 are built
# packaged in build/, as the update tests' forms of the service): Quillhold 6.0 is installed in /opt/Quillhold (a directory of the
# demo mounted over /opt, in a private mount namespace: the machine's /opt is not touched),
# 6.1 is published with the release tool and served by nginx over HTTPS on loopback, 6.0
# starts, finds 6.1, prints its changes and the download, installs it and ends; 6.1 starts in
# its place, runs its backup and finds nothing newer. Needs root (for the namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
if [ -z "${QUILLHOLD_ROAD_NAMESPACE:-}" ]; then
  bash scripts/install-deps.sh demo-update
  cmake --preset release
  cmake --build --preset release -j"$(nproc)" --target quillhold_release_tool main_60 main_61
fi
source_dir=$top
road=$top/demo-update
build=$top/build
release_tool=$top/build/deploy/quillhold-release
. tests/integration/update_road.sh
enter_namespace "$0" "$@"
trap end_road EXIT

step "A site: working directory $road/site/work with restic, configuration $road/site/config.json"
make_road
step "A mail server for the reports on loopback (SMTP over TLS; stored in $road/mail)"
mail_user=bericht@demo.test
mail_password=$(head -c 18 /dev/urandom | base64)
DEMO_MAIL_USER=$mail_user DEMO_MAIL_PASSWORD=$mail_password \
  /usr/bin/python3 "$top/scripts/demo_mail_server.py" "$road/ca/server.pem" "$road/ca/server.key" \
  "$road/mail" "$road/mail-port" &
mail_pid=$!
trap 'kill "$mail_pid" 2>/dev/null || true; end_road' EXIT
wait_until '[ -f "$road/mail-port" ]' 30
/usr/bin/python3 - "$road/site/config.json" "$(cat "$road/mail-port")" "$mail_user" "$mail_password" <<'PY'
import json, os, sys
path, port, user, password = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    config = json.load(f)
config["MAIL"] = {"SMTP_SERVER": "localhost", "SMTP_PORT": int(port),
                  "SENDER": "quillhold@demo.test", "DESTINATION": "admin@demo.test",
                  "USERNAME": user, "PASSWORD": password}
with open(path + ".tmp", "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2, ensure_ascii=False)
os.replace(path + ".tmp", path)
PY
echo "port $(cat "$road/mail-port")"
step "The update repository $road/repository, with a fresh root key"
make_repository
step "Publishing 6.1 with two changes"
publish_61
"$release_tool" --repo "$road/repository" status
step "Serving the repository with nginx on https://localhost:PORT/quillhold/linux/"
start_nginx "location /quillhold/linux/ { }"
echo "port $port"
step "Installing 6.0 in /opt/Quillhold (cmake --install)"
install_version 6.0 /opt/Quillhold
ls -l /opt/Quillhold
step "Starting 6.0 (standard output below; the log is in $road/err.1)"
start_service 1
tail -f "$out" --pid "$service_pid" &
wait_service 120
sleep 0.5
echo
echo "6.0 ended with status $service_status; the update script:"
sed 's/^/    | /' /opt/Quillhold/update_and_restart.sh
echo
step "6.1 starts in its place"
wait_for "Quillhold 6.1" "$err" 30
wait_until '[ "$(sed -n "/Quillhold 6.1/,\$p" "$err" | grep -c "Backupprozess beendet")" -ge 1 ]' 60
sed -n '/Quillhold 6.1/,$p' "$err" | grep -E "Quillhold 6.1|Füge Repo|Backupprozess beendet" | cut -c1-160
wait_until '[ -f "$road/mail/0001.txt" ]' 60
echo "6.1's report, delivered to the mail server ($road/mail/0001.txt):"
sed 's/^/    /' "$road/mail/0001.txt"
echo
sleep 2
echo "6.1's own update check asked the server and found nothing newer:"
grep "timestamp.json\|tar.gz" "$road/nginx/access.log" | cut -c1-120
step "Ending 6.1 as systemd would (SIGINT); the script then cleans up"
stop_like_systemd
wait_until '[ ! -e /opt/Quillhold/update_and_restart.sh ]' 30
ls -l /opt/Quillhold
echo "Done. Everything is in $road."
