#!/usr/bin/env bash
# Installs what is needed, builds, and runs Quillhold in the foreground on a ready demo set-up
# in ./demo (kept between runs): a local restic repository, a folder of sample files, and a
# configuration that backs them up every minute. Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUILLHOLD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target main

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
ln -sf "$(command -v restic)" "$demo/work/quillhold_linux_64"
date > "$demo/data/Dokumente/zuletzt-gestartet.txt"
echo "Demo in $demo: configuration $demo/config.json, log $demo/backup.log. Ctrl+C ends it."
cd "$demo/work"
exec "$top/build/src/main"
