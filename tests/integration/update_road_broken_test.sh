#!/usr/bin/env bash
# A release that is signed correctly but does not start: 6.1, published with the release tool
# and served by nginx over HTTPS, crashes as soon as it runs. Quillhold 6.0, installed in
# /opt (a scratch directory mounted over it in a private mount namespace), downloads and
# unpacks it, runs its self-test, and does not install it: an ERROR in backup.log, the version
# remembered as bad, its files gone from the update cache, not fetched again by the next
# check, and 6.0 goes on backing up.
# usage: update_road_broken_test.sh SOURCE_DIR BUILD_DIR RELEASE_TOOL
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
builds=$build/update-road
road=$builds/road-broken
release_tool=$(realpath "$3")
. "$source_dir/tests/integration/update_road.sh"
enter_namespace "$0" "$@"
trap end_road EXIT

step "set-up: site, repository, a broken 6.1 published"
make_road
make_repository
install_version 6.1-broken "$road/tree-6.1"
"$release_tool" --repo "$road/repository" add "$road/tree-6.1" --version 6.1 \
  --change "Startet nicht" >/dev/null
install_dir=/opt/Quillhold
cache=/opt/Quillhold/update_cache
install_version 6.0 "$install_dir"
cp "$install_dir/main" "$road/main-6.0"
start_nginx "location /quillhold/linux/ { }"

step "6.0 checks 6.1 before installing it"
start_service 1
log=$road/site/backup.log
# The start-up check rejects 6.1; the scheduled check, due at once, leaves it alone.
wait_for "Update auf 6.1 verworfen: durch Signal 6 beendet" "$log" 60
wait_for "Update auf 6.1 wird nicht versucht" "$log" 60
wait_until '[ "$(sed -n "/Update auf 6.1 verworfen/,\$p" "$log" | grep -c "Backupprozess beendet")" -ge 1 ]' 60
kill -0 "$service_pid" 2>/dev/null || fail "6.0 ended: $(tail -5 "$err")"
grep -q "INFO \[quillhold\] Neue Version 6.1 gefunden (laufende Version 6.0)." "$log" ||
  fail "no INFO line of the version found"
grep -q "INFO \[quillhold\] Version 6.1 wird vor der Installation geprüft." "$log" ||
  fail "no INFO line of the check"
grep -q "ERROR \[quillhold\] Update auf 6.1 verworfen: durch Signal 6 beendet" "$log" ||
  fail "the rejection is no ERROR"
! grep -q "wird installiert\|Starting update script\|Update fehlgeschlagen" "$log" ||
  fail "$(grep "wird installiert\|Starting update script\|Update fehlgeschlagen" "$log")"
cmp -s "$road/main-6.0" "$install_dir/main" || fail "main was replaced"
[ ! -e "$install_dir/update_and_restart.sh" ] || fail "an update script was written"
grep -q '"version":"6.1"' "$cache/bad_version.json" || fail "6.1 not remembered as bad"
[ -z "$(ls -A "$cache/targets")" ] || fail "left in the cache: $(ls -A "$cache/targets")"
[ "$(grep -c 'Quillhold-6.1.tar.gz' "$road/nginx/access.log")" = 1 ] || fail "downloaded again"
echo "bad version record: $(cat "$cache/bad_version.json")"

step "6.0 ends as it always does"
kill -TERM "$service_pid"
wait_service 60
[ "$service_status" = 0 ] || fail "6.0 ended with status $service_status"
wait_for "Dienst beendet." "$log" 10
echo "broken version passed"
