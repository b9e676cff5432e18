#!/usr/bin/env bash
# The whole update road on Linux, with real parts: Quillhold 6.0, installed with cmake
# --install in /opt (a scratch directory mounted over it in a private mount namespace),
# finds 6.1 published with the release tool and served by nginx over HTTPS on loopback,
# replaces itself, and 6.1 runs in its place.
#   1. at start-up: changes, progress, the script's bytes and mode, status 0, the copy, 6.1
#      running its backups and finding nothing newer, the script's clean-up after 6.1 ends;
#   2. while a backup of 6.0 is running: restic stopped cleanly, none left over, no lock;
#   3. a development run whose install directory's path holds blanks.
# usage: update_road_test.sh SOURCE_DIR BUILD_DIR RELEASE_TOOL
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
builds=$build/update-road
road=$builds/road
release_tool=$(realpath "$3")
. "$source_dir/tests/integration/update_road.sh"
enter_namespace "$0" "$@"
trap end_road EXIT

step "set-up: site, repository, 6.1 published"
make_road
make_repository
mount_tree_with_blanks
publish_61
restic_path=$(readlink -f "$(command -v restic)")
install_dir=/opt/Quillhold

check_first_run() {
  local src_dir
  grep -qx "changes in this update:" "$out" || fail "no changes heading"
  grep -qxF "$(printf '\t- Backups melden sich jetzt schneller')" "$out" || fail "first change"
  grep -qxF "$(printf '\t- Neue Übersicht im Bericht')" "$out" || fail "second change"
  grep -q $'\r100.0%$' "$out" || fail "the progress did not reach 100.0% and a line end"
  grep -qF "Kwargs not used: {'log_file_name': 'install.log'}" "$err" || fail "no Kwargs line"
  src_dir=$(grep -m1 "Moving content of " "$err") || fail "no Moving line"
  src_dir=${src_dir#*Moving content of }
  [ "${src_dir% to "$install_dir".}" != "$src_dir" ] || fail "Moving line: $src_dir"
  src_dir=${src_dir% to "$install_dir".}
  grep -qF "Starting update script: $install_dir/update_and_restart.sh" "$err" ||
    fail "no Starting line"
  cmp <(expected_script "$src_dir" "$install_dir") "$install_dir/update_and_restart.sh" ||
    fail "update_and_restart.sh differs"
  [ "$(stat -c %a "$install_dir/update_and_restart.sh")" = 755 ] || fail "script mode"
  echo "$src_dir"
}

step "run 1: the update at start-up"
start_nginx "location /quillhold/linux/ { }"
install_version 6.0 "$install_dir"
systemd-analyze verify "$source_dir/deploy/quillhold.service" >"$road/verify.log" 2>&1 ||
  fail "the systemd unit: $(cat "$road/verify.log")"
[ ! -s "$road/verify.log" ] || fail "the systemd unit: $(cat "$road/verify.log")"
# The README shows the unit as it is, without its comments.
cmp -s <(sed -n '/^\[Unit\]/,/^WantedBy/p' "$source_dir/README.md") \
  <(grep -v '^#' "$source_dir/deploy/quillhold.service" | sed -n '/^\[Unit\]/,/^WantedBy/p') ||
  fail "the README's copy of deploy/quillhold.service differs from it"
start_service 1
wait_service 60
[ "$service_status" = 0 ] || fail "6.0 ended with status $service_status"
src_dir=$(check_first_run)
wait_for "Quillhold 6.1" "$err" 30
cmp "$road/tree-6.1/main" "$install_dir/main" || fail "main was not copied"
wait_until '[ "$(sed -n "/Quillhold 6.1/,\$p" "$err" | grep -c "Backupprozess beendet")" -ge 1 ]' 60
# 6.0 asked once, 6.1 at start-up and in its scheduled check: nothing newer, no download.
wait_until '[ "$(grep -c "GET /quillhold/linux/metadata/timestamp.json" "$road/nginx/access.log")" -ge 3 ]' 30
sleep 1
[ "$(grep -c 'Quillhold-6.1.tar.gz' "$road/nginx/access.log")" = 1 ] || fail "downloaded again"
[ "$(grep -c "changes in this update:" "$out")" = 1 ] || fail "6.1 found an update"
! grep -q "Update fehlgeschlagen\|fehlgeschlagen" "$err" || fail "$(grep fehlgeschlagen "$err")"
[ "$(readlink "/proc/$(script_pid)/cwd")" = "$road/site/work" ] || fail "working directory"
[ -e "$install_dir/update_and_restart.sh" ] && [ -e "$src_dir/main" ] ||
  fail "cleaned up while 6.1 runs"
stop_like_systemd
wait_until '[ ! -e "$install_dir/update_and_restart.sh" ] && [ ! -e "$src_dir/main" ]' 30
wait_for "Dienst beendet." "$err" 30
stop_nginx
echo "run 1 passed"

step "run 2: the update while a backup of 6.0 is running"
head -c 400000000 /dev/urandom >"$road/site/data/scan.bin"
rm -rf /opt/Quillhold
install_version 6.0 "$install_dir"
archive_rate=$(($(stat -c %s "$road/repository/targets/Quillhold-6.1.tar.gz") / 6))
# The start-up check finds no timestamp (the first request only), so the check that finds
# 6.1 is the scheduled one, beside the first backup; the archive comes slowly (about six
# seconds), so that the backup's restic has started when the installer ends the service.
# That restic is held (SIGSTOP) from the moment it holds its lock in the repository until
# the service's interrupt waits for it, so however fast the machine, the backup cannot end
# before the update comes. Not earlier: a restic stopped in its first milliseconds, before
# it handles the interrupt itself, is killed by it outright (status -2, no clean stop).
start_nginx "location = /quillhold/linux/metadata/timestamp.json {
      limit_req zone=first; limit_req_status 429; error_page 429 = @published;
      root $road/nginx/empty; }
    location @published { }
    location /quillhold/linux/targets/ { limit_rate $archive_rate; }"
touch "$road/run-2-start"
start_service 2
backup_pid=
for ((i = 0; i < 600; i++)); do
  for p in $(site_processes "$restic_path"); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q " backup " && backup_pid=$p
  done
  [ -z "$backup_pid" ] || break
  sleep 0.05
done
[ -n "$backup_pid" ] || fail "the first backup's restic did not start"
locked=
for ((i = 0; i < 3000; i++)); do
  locked=$(find "$road/site/restic-repo/locks" -newer "$road/run-2-start" -regextype posix-extended \
    -regex '.*/[0-9a-f]{64}' 2>/dev/null || true)
  [ -z "$locked" ] || break
  sleep 0.01
done
[ -n "$locked" ] || fail "the first backup's restic took no lock"
kill -STOP "$backup_pid"
interrupted=
for ((i = 0; i < 2400; i++)); do
  pending=$(awk '/^(SigPnd|ShdPnd):/ { print $2 }' "/proc/$backup_pid/status" 2>/dev/null) || break
  for mask in $pending; do (((16#$mask & 2) != 0)) && interrupted=1; done
  [ -z "$interrupted" ] || break
  sleep 0.05
done
kill -CONT "$backup_pid" 2>/dev/null || true
[ -n "$interrupted" ] || fail "the service did not interrupt the held backup"
wait_service 120
[ "$service_status" = 0 ] || fail "6.0 ended with status $service_status"
sleep 0.2
[ -z "$(site_processes "$restic_path")" ] || fail "restic left over: $(site_processes "$restic_path")"
# The backup's restic was running: it answered the interrupt (status 130) before a summary,
# which the run reports as an ERROR.
grep -q "restic endete ohne Zusammenfassung (Status 130)" "$err" ||
  fail "no backup was running when the update came: $(grep "restic endete\|Backupprozess" "$err")"
# restic 0.14 may leave its lock when interrupted; the next run's unlock must clear it.
locks_after_60=$(RESTIC_PASSWORD=$password restic list locks --no-lock -r "$road/site/restic-repo")
grep -q "Update fehlgeschlagen" "$err" || fail "the start-up check was to fail"
! grep -q '^Typ: summary' "$out" || fail "the backup of 6.0 ended before the update came"
src_dir=$(check_first_run)
wait_for "Quillhold 6.1" "$err" 30
wait_until '[ "$(sed -n "/Quillhold 6.1/,\$p" "$err" | grep -c "Backupprozess beendet")" -ge 1 ]' 120
stop_like_systemd
wait_until '[ ! -e "$install_dir/update_and_restart.sh" ]' 30
wait_for "Dienst beendet." "$err" 30
locks=$(RESTIC_PASSWORD=$password restic list locks --no-lock -r "$road/site/restic-repo")
[ -z "$locks" ] || fail "a lock is left: $locks (after 6.0: $locks_after_60)"
echo "locks after 6.0 ended: ${locks_after_60:-none}; after 6.1's run: none"
stop_nginx
echo "run 2 passed"

step "run 3: an install directory whose path holds blanks"
# A packaged install always lies in /opt/Quillhold; a development run installs into the
# tree's bin/Quillhold, here "$builds/Quell Baum/bin/Quillhold". Its update repository is
# the tree's development repository (deploy/repo_settings), a copy of the served one.
cp -a "$road/repository" "$road/devbin/dev_repository"
rm -rf /opt/Quillhold
start_nginx "location /quillhold/linux/ { }"
start_service 3 "$build/tests/integration/development/main"
wait_service 60
[ "$service_status" = 0 ] || fail "6.0 ended with status $service_status"
install_dir="$dev_tree/bin/Quillhold"
src_dir=$(check_first_run)
case $src_dir in "$install_dir"/*) ;; *) fail "src_dir $src_dir not in the tree with blanks" ;; esac
wait_for "Quillhold 6.1" "$err" 30
cmp "$road/tree-6.1/main" "$install_dir/main" || fail "main was not copied"
wait_until '[ "$(sed -n "/Quillhold 6.1/,\$p" "$err" | grep -c "Backupprozess beendet")" -ge 1 ]' 60
stop_like_systemd
wait_until '[ ! -e "$install_dir/update_and_restart.sh" ] && [ ! -e "$src_dir/main" ]' 30
wait_for "Dienst beendet." "$err" 30
stop_nginx
echo "run 3 passed"
