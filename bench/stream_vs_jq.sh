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

# Each run prints "WALL_SECONDS CPU_SECONDS"; CPU time is what counts on a busy machine.
run_service() {
  local t0 t1 pid ticks
  rm -f "$scratch/out"
  mkfifo "$scratch/out"
  t0=$(now)
  (cd "$scratch/work" && exec "$build/src/main" > "$scratch/out" 2> "$scratch/err") &
  pid=$!
  grep -m1 -q '^Typ: summary' < "$scratch/out"
  t1=$(now)
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$ticks / $(getconf CLK_TCK)" | bc -l)"
}

# jq gives up at the first invalid line, so it reads a copy without them.
grep -v '^Warning' "$scratch/stream.jsonl" > "$scratch/stream.jq.jsonl"
run_jq() {
  local t0 t1 cpu
  TIMEFORMAT='%U %S'
  t0=$(now)
  cpu=$( { time jq -c . < "$scratch/stream.jq.jsonl" > /dev/null; } 2>&1 )
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "$cpu" | awk '{print $1 + $2}')"
}

best() { sort -g -k1 | head -1; }
read -r jq_wall jq_cpu < <(for _ in 1 2 3; do run_jq; done | best)
read -r svc_wall svc_cpu < <(for _ in 1 2 3; do run_service; done | best)
rate() { echo "$total / $1" | bc; }
printf 'lines: %d (best of 3 runs each)\n' "$total"
printf '                    wall s   lines/s (wall)     CPU s   lines/s (CPU)\n'
printf 'jq -c .        : %9.3f %16d %9.3f %15d\n' "$jq_wall" "$(rate "$jq_wall")" "$jq_cpu" "$(rate "$jq_cpu")"
printf 'quillhold echo : %9.3f %16d %9.3f %15d\n' "$svc_wall" "$(rate "$svc_wall")" "$svc_cpu" "$(rate "$svc_cpu")"
printf 'ratio          : %9.1fx (wall)  %.1fx (CPU)\n' "$(echo "$jq_wall / $svc_wall" | bc -l)" "$(echo "$jq_cpu / $svc_cpu" | bc -l)"
