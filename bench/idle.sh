#!/usr/bin/env bash
# The idle service: three repositories between runs. Prints resident memory and how much CPU
# time and how many wake-ups (context switches of all its threads) it used over a quiet
# interval.   bench/idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
quiet=${2:-30}
scratch=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/work"
printf '#!/bin/sh\n[ "$3" = unlock ] && exit 0\necho '"'"'{"message_type":"summary","files_new":0}'"'"'\n' \
  > "$scratch/work/quillhold_linux_64"
chmod +x "$scratch/work/quillhold_linux_64"
repo() { printf '{"REPO_NAME": "%s", "REPO_URL": "%s", "REPO_BACKEND": "LOCAL", "RESTIC_PASSWORD": "x", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}' "$1" "$1"; }
echo "{\"LOG_LEVEL\": \"INFO\", \"REPOSITORIES\": [$(repo a), $(repo b), $(repo c)]}" > "$scratch/config.json"
(cd "$scratch/work" && exec "$build/src/main" > /dev/null 2>&1) &
pid=$!
sleep 3  # the three first backups and update checks
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
c0=$(cpu); w0=$(switches)
sleep "$quiet"
c1=$(cpu); w1=$(switches)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")
dirty=$(awk '/^(Private|Shared)_Dirty:/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")
threads=$(ls "/proc/$pid/task" | wc -l)
echo "idle for ${quiet} s with three repositories (interval 60 min):"
echo "  CPU time used : $((c1 - c0)) ticks ($(getconf CLK_TCK) ticks = 1 s)"
echo "  wake-ups      : $((w1 - w0)) context switches over all threads"
mib() { echo "$(($1 / 1024)).$(( ($1 % 1024) * 10 / 1024 )) MiB"; }
echo "  resident      : $(mib "$rss") in all, $threads threads"
echo "    of which    : $(mib "$anon") the service's own (anonymous) memory, $(mib "$dirty") dirty in all;"
echo "                  $(mib $((rss - anon))) clean pages of the program and its libraries (reclaimable)"
