#!/usr/bin/env bash
# The idle service: three repositories between runs, with the overdue alarm on. Prints its
# resident memory, how much CPU time it used and how often its threads were woken (voluntary
# context switches: each is a sleep that ended) over a quiet interval, side by side with a
# baseline build of the service measured at the same time in the same way, and the ratios.
#   bench/idle.sh [BUILD_DIR] [SECONDS=20] [BASELINE_BUILD_DIR]
# Without BASELINE_BUILD_DIR only BUILD_DIR is measured. A baseline is any other build of the
# service, e.g. the main branch before a change:
#   git archive main | tar -x -C /tmp/base && cmake -S /tmp/base -B /tmp/base/build \
#     -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/base/build --target main
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
quiet=${2:-20}
baseline=${3:+$(cd "$3" && pwd)}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

repo() { printf '{"REPO_NAME": "%s", "REPO_URL": "%s", "REPO_BACKEND": "LOCAL", "RESTIC_PASSWORD": "x", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/", "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60}' "$1" "$1"; }

# start NAME BUILD: the service of BUILD in a scratch directory of its own, with a stand-in
# restic that answers every run at once.
start() {
  local dir=$scratch/$1
  mkdir -p "$dir/work"
  printf '#!/bin/sh\n[ "$3" = unlock ] && exit 0\necho '"'"'{"message_type":"summary","files_new":0}'"'"'\n' \
    > "$dir/work/quillhold_linux_64"
  chmod +x "$dir/work/quillhold_linux_64"
  echo "{\"LOG_LEVEL\": \"INFO\", \"ALERTS\": {}, \"REPOSITORIES\": [$(repo a), $(repo b), $(repo c)]}" > "$dir/config.json"
  (cd "$dir/work" && exec "$2/src/main" > /dev/null 2>&1) &
  pids+=($!)
}

# sample PID: CPU ticks, voluntary and involuntary context switches over all its threads.
sample() {
  local cpu vol=0 invol=0 status
  cpu=$(awk '{print $14 + $15}' "/proc/$1/stat")
  for status in /proc/"$1"/task/*/status; do
    read -r v i < <(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {i = $2}
                         END {print v + 0, i + 0}' "$status" 2>/dev/null || echo "0 0")
    vol=$((vol + v)) invol=$((invol + i))
  done
  echo "$cpu $vol $invol"
}

mib() { echo "$(($1 / 1024)).$(( ($1 % 1024) * 10 / 1024 )) MiB"; }
# ratio A B: A / B with two decimals, or "-" when B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2fx\n", a / b }'; }

names=(this)
builds=("$build")
if [ -n "$baseline" ]; then names+=(baseline) builds+=("$baseline"); fi
for i in "${!names[@]}"; do start "${names[$i]}" "${builds[$i]}"; done
sleep 3  # the first backups and update checks
declare -A before after rss anon threads
for i in "${!names[@]}"; do before[$i]=$(sample "${pids[$i]}"); done
sleep "$quiet"
for i in "${!names[@]}"; do
  pid=${pids[$i]}
  after[$i]=$(sample "$pid")
  rss[$i]=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  anon[$i]=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")
  threads[$i]=$(ls "/proc/$pid/task" | wc -l)
done

echo "idle for ${quiet} s with three repositories (interval 60 min) and ALERTS; $(getconf CLK_TCK) CPU ticks = 1 s"
row() { printf '  %-9s %9s %8s %10s %9s %9s %8s %11s\n' "$@"; }
row "" wake-ups "per s" "CPU ticks" resident "own (*)" threads involuntary
declare -A wakes cpu_used
for i in "${!names[@]}"; do
  read -r c0 v0 n0 <<< "${before[$i]}"
  read -r c1 v1 n1 <<< "${after[$i]}"
  cpu_used[$i]=$((c1 - c0)) wakes[$i]=$((v1 - v0))
  row "${names[$i]}" "${wakes[$i]}" "$(awk -v w="${wakes[$i]}" -v s="$quiet" 'BEGIN {printf "%.2f", w / s}')" \
    "${cpu_used[$i]}" "$(mib "${rss[$i]}")" "$(mib "${anon[$i]}")" "${threads[$i]}" "$((n1 - n0))"
done
if [ -n "$baseline" ]; then
  row ratio "$(ratio "${wakes[0]}" "${wakes[1]}")" "" "$(ratio "${cpu_used[0]}" "${cpu_used[1]}")" \
    "$(ratio "${rss[0]}" "${rss[1]}")" "$(ratio "${anon[0]}" "${anon[1]}")" "" ""
fi
echo "  wake-ups: voluntary context switches of all threads (a sleep that ended); (*) the"
echo "  resident set's anonymous memory, the service's own; the rest are clean pages of the"
echo "  program and its libraries"
for i in "${!names[@]}"; do echo "  ${names[$i]}: ${builds[$i]}/src/main"; done
