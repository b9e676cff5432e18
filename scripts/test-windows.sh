#!/usr/bin/env bash
# Cross-builds Quillhold for 64-bit Windows in build-windows/ and runs its tests under wine:
# the unit tests, the service's black-box tests, the tray under xvfb-run, and the whole
# update from 6.0 to 6.1 (nginx, the release tool of build/).
# Usage: scripts/test-windows.sh [ctest options...]
#        scripts/test-windows.sh --build-only   builds build-windows/, runs nothing
# QUILLHOLD_JOBS: the compilers run at once (default: the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${QUILLHOLD_JOBS:-$(nproc)}
dir=build-windows
build_only=""
if [ "${1:-}" = --build-only ]; then build_only=1; fi

deps=$(scripts/windows-deps.sh)
export QUILLHOLD_WINDOWS_DEPS=$deps  # the windows preset takes it from here
cmake --preset windows
cmake --build --preset windows -j"$jobs"
[ -z "$build_only" ] || exit 0

# The update road under wine publishes with the Linux release tool, from build/ (which the
# build of build-windows/ leaves alone: the tool is only named there).
if [ ! -x build/deploy/quillhold-release ]; then
  cmake --preset release
  cmake --build --preset release -j"$jobs" --target quillhold_release_tool
fi

# A wine prefix of the tree's own, kept between runs; a wine server started now and kept
# until the end, so that each test's wine starts in a moment.
export WINEPREFIX=$root/$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the wine prefix (once)" >&2
  DISPLAY= wineboot --init >/dev/null 2>&1
fi
wineserver -p 2>/dev/null || true  # already running: kept as it is
# Wine's own services start with the first program of a wine server and inherit its output:
# started by a test they would hold ctest's pipe open, and ctest would wait for them to end.
# They start here, on /dev/null (and stay while the server runs).
DISPLAY= wineboot </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT

ctest --preset windows "$@"
