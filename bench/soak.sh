#!/usr/bin/env bash
# Soak: the service with three repositories, each backed up every INTERVAL minutes by a
# stand-in restic that streams 100,000 records per run, each run reported by mail to a local
# SMTPS server (aiosmtpd). Samples the service's resident memory, open file descriptors and
# threads every STEP seconds and prints them; at the end compares the first third of the
# samples (after a warm-up) with the last third.
#   bench/soak.sh [BUILD_DIR] [SECONDS=1800] [INTERVAL_MINUTES=1] [--check]
# With --check the exit status is 1 when memory or descriptors grew beyond the margin
# (resident memory: 10 % plus 2 MiB; descriptors: 2).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-1800}
interval=${3:-1}
check=${4:-}
step=$(( seconds >= 600 ? 30 : 5 ))
warmup=$(( seconds >= 600 ? 120 : 20 ))

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/work" "$scratch/mail"

# The SMTPS server with a certificate authority of its own.
sh "$top/tests/smtp/make_test_ca.sh" "$scratch/mail"
/usr/bin/python3 "$top/tests/smtp/smtp_test_server.py" "$scratch/mail/server.pem" "$scratch/mail/server.key" \
  /dev/null "$scratch/mail/ready.json" > "$scratch/mail/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -f "$scratch/mail/ready.json" ] && break; sleep 0.1; done
[ -f "$scratch/mail/ready.json" ] || { cat "$scratch/mail/server.log" >&2; exit 1; }
port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$scratch/mail/ready.json")

# The stand-in restic plays one recorded stream of 100,000 records and a summary.
/usr/bin/python3 "$top/bench/make_restic_stream.py" 100000 "$scratch/stream.jsonl"
printf '#!/bin/sh\n[ "$3" = unlock ] && exit 0\nexec cat "%s"\n' "$scratch/stream.jsonl" \
  > "$scratch/work/quillhold_linux_64"
chmod +x "$scratch/work/quillhold_linux_64"
repo() { printf '{"REPO_NAME": "%s", "REPO_URL": "%s", "REPO_BACKEND": "LOCAL", "RESTIC_PASSWORD": "x", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": %s}' "$1" "$1" "$interval"; }
mail="{\"SMTP_SERVER\": \"localhost\", \"SMTP_PORT\": $port, \"SENDER\": \"soak@example.test\", \"DESTINATION\": \"admin@example.test\", \"USERNAME\": \"backup@example.test\", \"PASSWORD\": \"s3cret-Pässwort\"}"
echo "{\"LOG_LEVEL\": \"INFO\", \"REPOSITORIES\": [$(repo a), $(repo b), $(repo c)], \"MAIL\": $mail}" \
  > "$scratch/config.json"

(cd "$scratch/work" && SSL_CERT_FILE="$scratch/mail/ca.pem" exec "$build/src/main" > /dev/null 2>&1) &
pid=$!
pids+=("$pid")

echo "soak: ${seconds} s, three repositories every ${interval} min, 100,000 records per run"
printf '%8s %10s %5s %8s\n' seconds rss_kib fds threads
samples="$scratch/samples"
: > "$samples"
for ((t = 0; t <= seconds; t += step)); do
  [ -d "/proc/$pid" ] || { echo "the service has ended" >&2; exit 1; }
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  threads=$(ls "/proc/$pid/task" | wc -l)
  printf '%8d %10d %5d %8d\n' "$t" "$rss" "$fds" "$threads" | tee -a "$samples"
  [ "$t" -lt "$seconds" ] && sleep "$step"
done
runs=$(grep -c 'Backupprozess beendet' "$scratch/backup.log" || true)
mails=$(grep -c 'Konnte Mail nicht senden' "$scratch/backup.log" || true)
echo "runs: $runs summaries logged, $mails mail failures"

awk -v warmup="$warmup" -v check="$check" -v runs="$runs" -v mails="$mails" '
  $1 >= warmup { t[n] = $1; rss[n] = $2; fds[n] = $3; n++ }
  END {
    third = int(n / 3); if (third < 1) { print "too few samples"; exit 1 }
    for (i = 0; i < third; i++) { if (rss[i] > r0) r0 = rss[i]; if (fds[i] > f0) f0 = fds[i] }
    for (i = n - third; i < n; i++) { if (rss[i] > r1) r1 = rss[i]; if (fds[i] > f1) f1 = fds[i] }
    printf "after %d s warm-up: resident max %d KiB in the first third, %d KiB in the last (%+.1f %%); ", warmup, r0, r1, (r1 - r0) * 100.0 / r0
    printf "descriptors max %d, then %d\n", f0, f1
    bad = r1 > r0 * 1.10 + 2048 || f1 > f0 + 2 || runs < 6 || mails > 0
    if (check == "--check" && bad) { print "NOT FLAT (or too few runs, or mail failures)"; exit 1 }
    if (check == "--check") print "flat"
  }' "$samples"
