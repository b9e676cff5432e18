#!/usr/bin/env bash
# An update whose program file is busy: two configurations share one installation, and
# service B runs /opt/Quillhold/main with no update on offer (its update server cannot be
# reached). Service A finds 6.1; the update script's cp cannot replace main while B runs it
# ("Text file busy") and starts 6.0 again. That 6.0 logs the update as not taken instead of
# installing it again, and runs its backups.
# usage: update_road_busy_test.sh SOURCE_DIR BUILD_DIR RELEASE_TOOL
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
builds=$build/update-road
road=$builds/road-busy
release_tool=$(realpath "$3")
. "$source_dir/tests/integration/update_road.sh"
enter_namespace "$0" "$@"

# At the end, also after a failure: nothing started in the two sites runs on, also when
# updates keep ending and starting services.
end_sites() {
  local p found i
  for ((i = 0; i < 100; i++)); do
    found=
    for p in /proc/[0-9]*; do
      case $(readlink "$p/cwd" 2>/dev/null) in
        "$road/site/work" | "$road/site-b/work") kill -KILL "${p#/proc/}" 2>/dev/null && found=1 ;;
      esac
    done
    [ -n "$found" ] || break
    sleep 0.1
  done
  stop_nginx
}
trap end_sites EXIT

step "set-up: site, repository, 6.1 published"
make_road
make_repository
publish_61
install_dir=/opt/Quillhold
install_version 6.0 "$install_dir"
start_nginx "location /quillhold/linux/ { }"

step "service B keeps $install_dir/main busy"
mkdir -p "$road/site-b/work"
cp -p "$road/site/config.json" "$road/site-b/"
ln -s "$(command -v restic)" "$road/site-b/work/quillhold_linux_64"
(cd "$road/site-b/work" && exec env QUILLHOLD_UPDATE_HOST=127.0.0.1:1 "$install_dir/main") \
  >"$road/out.b" 2>"$road/err.b" &
holder_pid=$!
disown "$holder_pid"
# Both its checks (start-up and schedule) have failed and let go of the update lock.
wait_for "Job Update-Prüfung fehlgeschlagen" "$road/err.b" 60
wait_for "Backupprozess beendet" "$road/err.b" 60

step "service A finds 6.1"
start_service a
wait_service 60
[ "$service_status" = 0 ] || fail "6.0 ended with status $service_status"
wait_for "Text file busy" "$err" 30
wait_for "Update auf 6.1 nicht übernommen" "$err" 30
wait_until '[ "$(sed -n "/Update auf 6.1 nicht übernommen/,\$p" "$err" | grep -c "Backupprozess beendet")" -ge 1 ]' 60
grep -q "ERROR.*Update auf 6.1 nicht übernommen" "$err" || fail "not an ERROR"
[ "$(grep -c "Starting update script" "$err")" = 1 ] || fail "installed more than once"
! cmp -s "$road/tree-6.1/main" "$install_dir/main" || fail "main was replaced after all"
kill -0 "$holder_pid" 2>/dev/null || fail "service B ended: $(tail -3 "$road/err.b")"
stop_like_systemd
wait_for "Dienst beendet." "$err" 30
echo "busy program file passed"
