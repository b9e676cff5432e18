#!/usr/bin/env bash
# tests/deploy/renew_units_test.sh SOURCE_DIR BUILD_DIR TOOL: the update server's daily
# renewal (deploy/release/quillhold-release-renew.{service,timer}). The units, with the
# repository and the tool moved to a scratch directory, pass systemd-analyze verify, and the
# service's command line renews a repository whose timestamp expires tomorrow, which status
# warns of.
set -euo pipefail
source_dir=$1 build=$2 tool=$3
scratch=$build/renew-units
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
rm -rf "$scratch"
mkdir -p "$scratch/units"
for unit in quillhold-release-renew.service quillhold-release-renew.timer; do
  sed -e "s#/usr/local/bin/quillhold-release#$tool#g" -e "s#/srv/quillhold-repo#$scratch/repo#g" \
    "$source_dir/deploy/release/$unit" >"$scratch/units/$unit"
done
"$tool" --repo "$scratch/repo" init --expires timestamp=1 >/dev/null
systemd-analyze verify "$scratch/units/quillhold-release-renew.timer" \
  "$scratch/units/quillhold-release-renew.service" >"$scratch/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
[ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
grep -qx "OnCalendar=daily" "$scratch/units/quillhold-release-renew.timer" || fail "not daily"

"$tool" --repo "$scratch/repo" status | grep -q "^WARNING: the timestamp expires within 2 days" ||
  fail "status does not warn of a timestamp that expires tomorrow"
timestamp_version() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["signed"]["version"])' \
    "$scratch/repo/metadata/timestamp.json"
}
before=$(timestamp_version)
command=$(sed -n 's/^ExecStart=//p' "$scratch/units/quillhold-release-renew.service")
# shellcheck disable=SC2086  # the unit's command line, split into words as systemd does here
$command >"$scratch/renew.out" || fail "the service's command failed"
grep -qx "renewed timestamp" "$scratch/renew.out" || fail "nothing renewed: $(cat "$scratch/renew.out")"
after=$(timestamp_version)
[ "$after" -gt "$before" ] || fail "timestamp version $before, then $after"
echo PASSED
