#!/usr/bin/env bash
# The stream path side by side with jq: the built service echoes a generated restic stream
# (a stand-in restic that cats it) while `jq -c .` reads the same file. Prints lines per
# second of each and their ratio.   bench/stream_vs_jq.sh [BUILD_DIR] [LINES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
lines=${2:-1000000}
scratch=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT
mkdir -p "$scratch/work"

/usr/bin/python3 "$top/bench/make_restic_stream.py" "$lines" "$scratch/stream.jsonl"
total=$(wc -l < "$scratch/stream.jsonl")
printf '#!/bin/sh\n[ "$3" = unlock ] && exit 0\nexec cat %s\n' "$scratch/stream.jsonl" > "$scratch/work/quillhold_linux_64"
chmod +x "$scratch/work/quillhold_linux_64"
cat > "$scratch/config.json" <<JSON
{"LOG_LEVEL": "ERROR", "REPOSITORIES": [{"REPO_NAME": "bench", "REPO_URL": "bench",
 "REPO_BACKEND": "LOCAL", "RESTIC_PASSWORD": "x", "RESTIC_PACK_SIZE": "16",
 "FILES_TO_BACKUP": "/", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 600}]}
JSON

now() { date +%s.%N; }

run_service() {
  local t0 t1 pid
  rm -f "$scratch/out"
  mkfifo "$scratch/out"
  t0=$(now)
  (cd "$scratch/work" && exec "$build/src/main" > "$scratch/out" 2> "$scratch/err") &
  pid=$!
  grep -m1 -q '^Typ: summary' < "$scratch/out"
  t1=$(now)
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$t1 - $t0" | bc -l
}

# jq gives up at the first invalid line, so it reads a copy without them.
grep -v '^Warning' "$scratch/stream.jsonl" > "$scratch/stream.jq.jsonl"
run_jq() {
  local t0 t1
  t0=$(now)
  jq -c . < "$scratch/stream.jq.jsonl" > /dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

best() { sort -g | head -1; }
jq_s=$(for _ in 1 2 3; do run_jq; done | best)
svc_s=$(for _ in 1 2 3; do run_service; done | best)
jq_rate=$(echo "$total / $jq_s" | bc)
svc_rate=$(echo "$total / $svc_s" | bc)
printf 'lines: %d (best of 3 runs each)\n' "$total"
printf 'jq -c .        : %8.3f s  %10d lines/s\n' "$jq_s" "$jq_rate"
printf 'quillhold echo : %8.3f s  %10d lines/s\n' "$svc_s" "$svc_rate"
printf 'ratio          : %8.1fx\n' "$(echo "$svc_rate / $jq_rate" | bc -l)"
