#!/usr/bin/env bash
# The probation of a new version on Linux, with real parts: Quillhold 6.0 installed with cmake
# --install in /opt (a private mount namespace), 6.1 published with the release tool and
# served by nginx over HTTPS on loopback. A supervisor plays systemd as deploy/quillhold.service
# sets it up: the unit runs as long as any of its processes does (ExitType=cgroup; here every
# process in the site's working directory), and it is started again whenever it ends without
# a stop (Restart=always, RestartSec shortened to one second).
#   1. a 6.1 that starts and then crashes: the update script starts it once and the supervisor
#      twice more; on that third start it reverts to 6.0 through the installer and its script,
#      is remembered as bad, and 6.0 goes on backing up; the kept copy and the record are gone;
#   2. a good 6.1: its first backup ends the probation, and neither the kept copy nor the
#      record is left;
#   3. a good 6.1 whose first backup ends while an update check holds the update lock: the
#      probation still ends, and two kills afterwards (a crash loop, a supervisor) do not
#      take 6.1 back;
#   4. a good 6.1 whose first backup runs long, stopped cleanly three times meanwhile (as
#      systemctl restart or reboots would): no stop counts, and 6.1 stays.
# usage: update_road_probation_test.sh SOURCE_DIR BUILD_DIR RELEASE_TOOL
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
builds=$build/update-road
road=$builds/road-probation
release_tool=$(realpath "$3")
. "$source_dir/tests/integration/update_road.sh"
enter_namespace "$0" "$@"

install_dir=/opt/Quillhold
cache=$install_dir/update_cache

# Every process of the unit: those in the site's working directory (the service, its restic,
# the update script and the version it runs).
unit_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$road/site/work" ] && echo "${p#/proc/}"
  done
  return 0
}

# The supervisor, in the background: starts /opt/Quillhold/main, waits until no process of the
# unit is left, and starts it again unless $road/stop exists. Counts its starts in
# $road/starts; every run's output goes to $out and $err.
supervise() {
  local n=0
  while [ ! -e "$road/stop" ]; do
    n=$((n + 1))
    echo "$n" >"$road/starts"
    (cd "$road/site/work" &&
      exec env QUILLHOLD_UPDATE_HOST="localhost:$port" SSL_CERT_FILE="$road/ca/ca.pem" \
        /opt/Quillhold/main) >>"$out" 2>>"$err" || true
    while [ -n "$(unit_processes)" ]; do sleep 0.2; done
    sleep 1
  done
}

start_supervisor() {
  out=$road/out.$1
  err=$road/err.$1
  rm -f "$road/stop"
  supervise &
  supervisor_pid=$!
}

# Stops the unit as systemd would: no more restarts, SIGINT to every process of it.
stop_supervisor() {
  local p
  touch "$road/stop"
  for p in $(unit_processes); do kill -INT "$p" 2>/dev/null || true; done
  wait_until '[ -z "$(unit_processes)" ]' 40
  wait "$supervisor_pid" || true
}

end_probation_road() {
  local p
  touch "$road/stop" "$road/release-lock" 2>/dev/null || true
  for p in $(unit_processes); do kill -KILL "$p" 2>/dev/null || true; done
  stop_nginx
}
trap end_probation_road EXIT

# The number of lines of file $2 that hold the fixed text $1.
count() { grep -cF -- "$1" "$2" || true; }

# A fresh installation of 6.0 and a repository that offers the install tree $1 as 6.1.
set_up() {
  stop_nginx
  rm -rf "$road/repository" "$install_dir" "$road/tree-6.1"
  mkdir -p "$install_dir"
  make_repository
  install_version 6.0 "$install_dir"
  install_version 6.0 "$road/tree-6.0"
  install_version "$1" "$road/tree-6.1"
  "$release_tool" --repo "$road/repository" add "$road/tree-6.1" --version 6.1 \
    --change "Probezeit" >/dev/null
  start_nginx "location /quillhold/linux/ { }"
}

step "set-up: site"
make_road

step "run 1: a 6.1 that crashes after start-up is reverted on its third start"
set_up 6.1-crash
start_supervisor 1
wait_for "Update auf 6.1 zurückgenommen" "$err" 120
wait_for "Moving content of $cache/kept to $install_dir." "$err" 10
# 6.0 runs again, started by the revert's script, and backs up.
wait_until '[ "$(sed -n "/Update auf 6.1 zurückgenommen/,\$p" "$err" | grep -c "Backupprozess beendet")" -ge 1 ]' 120
cmp "$road/tree-6.0/main" "$install_dir/main" || fail "main is not 6.0 again"
[ "$(cat "$road/starts")" = 3 ] || fail "the supervisor started the service $(cat "$road/starts") times"
[ "$(count "Version 6.1 läuft, vorher 6.0" "$err")" = 1 ] || fail "first-start line"
[ "$(count "[main] Quillhold 6.1" "$err")" = 3 ] || fail "6.1 did not start three times"
[ "$(count "Moving content of $cache/targets/Quillhold-6.1 to" "$err")" = 1 ] ||
  fail "6.1 was installed more than once"
grep -q '"version":"6.1"' "$cache/bad_version.json" || fail "6.1 not remembered as bad: $(cat "$cache/bad_version.json")"
wait_until '[ ! -e "$cache/probation.json" ] && [ ! -e "$cache/kept" ]' 10
[ "$(count "[main] Quillhold 6.0" "$err")" = 2 ] || fail "6.0 did not start once more"
grep -q "ERROR.*Update auf 6.1 zurückgenommen" "$road/site/backup.log" ||
  fail "the revert is not in backup.log"
stop_supervisor
echo "run 1 passed: 3 starts of 6.1, reverted to 6.0, which backed up"

step "run 2: a good 6.1 ends its probation with its first backup"
set_up 6.1
start_supervisor 2
wait_for "Version 6.1 hat die Probezeit bestanden." "$err" 120
[ "$(count "Version 6.1 läuft, vorher 6.0" "$err")" = 1 ] || fail "first-start line"
cmp "$road/tree-6.1/main" "$install_dir/main" || fail "main is not 6.1"
[ ! -e "$cache/probation.json" ] || fail "the record is left: $(cat "$cache/probation.json")"
[ ! -e "$cache/kept" ] || fail "the kept copy is left"
# Of the releases only the program file that the update script removes when 6.1 ends is left.
left=$(cd "$cache/targets" && find . -mindepth 1 ! -path ./Quillhold-6.1 ! -path ./Quillhold-6.1/main)
[ -z "$left" ] || fail "releases are left in the cache: $left"
[ "$(cat "$road/starts")" = 1 ] || fail "the supervisor restarted the service"
! grep -q "zurückgenommen" "$err" || fail "reverted"
stop_supervisor
echo "run 2 passed"

# A first backup that takes a while: restic reads a large sparse file (some 20 s).
long_backup() { truncate -s 10G "$road/site/data/gross.img"; }
short_backup() { rm -f "$road/site/data/gross.img"; }
# The number of 6.1's starts that reached the schedule.
scheduled_61() { count "Füge Repo Büro zum Scheduler hinzu." "$err"; }
# Ends the running service of the unit as $1 (KILL or INT) says; the supervisor starts it
# again.
signal_unit() {
  local p
  for p in $(unit_processes); do kill "-$1" "$p" 2>/dev/null || true; done
}

step "run 3: a good 6.1 whose first backup ends while an update check holds the lock"
set_up 6.1
long_backup
start_supervisor 3
wait_for "Version 6.1 läuft, vorher 6.0" "$err" 120
# Held from outside the unit as a check holds it: 6.1's own checks find it taken.
rm -f "$road/release-lock"
flock "$cache/update.lock" sh -c "while [ ! -e '$road/release-lock' ]; do sleep 0.2; done" &
holder=$!
wait_for "Backupprozess beendet" "$err" 120
sleep 2
touch "$road/release-lock"
wait "$holder"
wait_for "Version 6.1 hat die Probezeit bestanden." "$err" 60
for kill in 1 2; do
  signal_unit KILL
  wait_until "[ \"\$(scheduled_61)\" = $((kill + 1)) ]" 60
done
[ "$(cat "$road/starts")" = 3 ] || fail "the supervisor started the service $(cat "$road/starts") times"
! grep -q "zurückgenommen" "$err" || fail "reverted after two kills"
[ ! -e "$cache/bad_version.json" ] || fail "6.1 marked bad: $(cat "$cache/bad_version.json")"
cmp "$road/tree-6.1/main" "$install_dir/main" || fail "main is not 6.1"
[ -n "$(unit_processes)" ] || fail "6.1 no longer runs"
stop_supervisor
short_backup
echo "run 3 passed: the probation ended after the check, 6.1 runs after two kills"

step "run 4: three clean stops during a long first backup do not revert"
set_up 6.1
long_backup
start_supervisor 4
for stop in 1 2 3; do
  wait_until "[ \"\$(scheduled_61)\" = $stop ] || grep -q zurückgenommen '$err'" 120
  ! grep -q "zurückgenommen" "$err" || fail "reverted at start $stop after $((stop - 1)) clean stops"
  wait_until "[ \"\$(count 'Job: Büro' '$out')\" = $stop ]" 30
  sleep 2
  ! grep -q "Probezeit bestanden" "$err" || fail "the first backup ended before stop $stop"
  signal_unit INT
done
wait_for "Version 6.1 hat die Probezeit bestanden." "$err" 180
! grep -q "zurückgenommen" "$err" || fail "reverted"
[ ! -e "$cache/bad_version.json" ] || fail "6.1 marked bad: $(cat "$cache/bad_version.json")"
cmp "$road/tree-6.1/main" "$install_dir/main" || fail "main is not 6.1"
[ "$(cat "$road/starts")" = 4 ] || fail "the supervisor started the service $(cat "$road/starts") times"
[ ! -e "$cache/probation.json" ] || fail "the record is left: $(cat "$cache/probation.json")"
stop_supervisor
short_backup
echo "run 4 passed: three clean stops, 6.1 stays"
