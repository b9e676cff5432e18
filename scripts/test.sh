#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test:
#   1. build/       optimised, warnings as errors: every test (unit and integration) by ctest;
#   2. build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer (with float-cast-overflow,
#                   which -fsanitize=undefined leaves out): every test but the heavy ones;
#   3. build-tsan/  ThreadSanitizer: every test but the heavy ones;
#   4. build-windows/ cross-built for Windows with mingw-w64: its tests under wine.
# Heavy tests (label heavy: several servers, or longer than about 20 s) run in build/ only.
# Each tree is configured, built and tested by its preset (CMakePresets.json), which also
# holds the sanitizers' options.
#
# The tests of one tree run while the next trees build: the tests mostly wait (for their
# servers, for restic, for a stop), and the builds take the cores they leave idle. The builds
# beside the tests run at the lowest CPU and I/O priority, so a test that wants a core gets it
# at once. Two chains build in the background: the sanitizer trees (build-asan/, then
# build-tsan/), and the Windows libraries (once per machine: scripts/windows-deps.sh keeps
# them in its cache) followed by build-windows/. Their output is kept in build-logs/ and shown
# when a tree's tests are about to run, or when a build fails.
#
# QUILLHOLD_TEST_JOBS: the tests run at once in a tree (default: the cores, at least four; at
# twice the cores of a large machine the heavy tests, each with servers and the real restic,
# crowd each other and miss the moments they wait for); QUILLHOLD_JOBS: the compilers run at once by each build (default: the cores).
# Run as root, or as a user who may sudo apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

cores=$(nproc)
export QUILLHOLD_JOBS=${QUILLHOLD_JOBS:-$cores}
# At least four tests at once: on a small machine the tests mostly wait, and two at a time
# leave its cores idle (two cores: the optimised tree's tests take 185 s at four, 513 s at two).
test_jobs=${QUILLHOLD_TEST_JOBS:-$((cores > 4 ? cores : 4))}
logs=build-logs
rm -rf "$logs" && mkdir -p "$logs"

# chain NAME STEP...: runs the steps (each a command line) one after the other in the
# background at the lowest priority; a step's output goes to $logs/STEP_NAME.log, and
# $logs/STEP_NAME.status holds its exit status when it ends. A failed step ends the chain.
chain() {
  local name=$1
  shift
  (
    # Each step in a process group of its own (setsid), so that a stop ends all of it.
    step_pid=""
    trap '[ -z "$step_pid" ] || kill -- -"$step_pid" 2>/dev/null; exit 143' TERM
    for step in "$@"; do
      step_name=${step%%:*}
      # A new session is a new scheduling group where the kernel groups tasks by session
      # (autogroup): nice then ranks only within the group, and the group itself shares
      # the cores equally with the tests' groups unless its own nice value is raised too.
      # shellcheck disable=SC2086
      setsid sh -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec "$@"' background \
        nice -n 19 ionice -c 2 -n 7 ${step#*:} >"$logs/$step_name.log" 2>&1 </dev/null &
      step_pid=$!
      status=0
      wait "$step_pid" || status=$?
      step_pid=""
      echo "$status" >"$logs/$step_name.status"
      [ "$status" -eq 0 ] || exit "$status"
    done
  ) &
  chains+=("$!")
}
# await STEP_NAME: waits until the background step has ended, shows its output, and fails
# when it failed (or when its chain ended before it).
await() {
  local step_name=$1 status
  echo "== waiting for the background step $step_name"
  until [ -f "$logs/$step_name.status" ]; do
    local alive=0 pid
    for pid in "${chains[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    if [ "$alive" = 0 ] && [ ! -f "$logs/$step_name.status" ]; then
      echo "the background step $step_name did not run: an earlier step of its chain failed" >&2
      tail -n 60 "$logs"/*.log >&2 || true
      exit 1
    fi
    sleep 2
  done
  status=$(cat "$logs/$step_name.status")
  cat "$logs/$step_name.log"
  if [ "$status" -ne 0 ]; then
    echo "the background step $step_name failed with status $status (log: $logs/$step_name.log)" >&2
    exit "$status"
  fi
}
chains=()
# Background chains still running when the script ends (a failed test) are stopped.
trap 'for pid in "${chains[@]}"; do kill -- "$pid" 2>/dev/null || true; done' EXIT

run_ctest() {
  local preset=$1
  echo "== ctest --preset $preset"
  ctest --preset "$preset" -j"$test_jobs"
}

chain windows "windows-deps:bash scripts/windows-deps.sh" \
  "build-windows:bash scripts/test-windows.sh --build-only"
bash scripts/build.sh release
# The sanitizer builds run the same tests but the heavy ones (the integration tests then run
# the sanitized service too); benchmarks are not built there.
chain sanitizers "build-asan:bash scripts/build.sh asan" "build-tsan:bash scripts/build.sh tsan"
run_ctest release

await build-asan
run_ctest asan

# first_built STEP_NAME...: the first of the background steps to end (or, when no chain
# runs any more, the first named, for await to report).
first_built() {
  local step pid
  while :; do
    for step in "$@"; do
      if [ -f "$logs/$step.status" ]; then
        echo "$step"
        return
      fi
    done
    local alive=0
    for pid in "${chains[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    if [ "$alive" = 0 ]; then
      echo "$1"
      return
    fi
    sleep 2
  done
}
run_tsan() {
  await build-tsan
  run_ctest tsan
}
# Windows: main.exe and its tests cross-built with mingw-w64 in build-windows/, run under
# wine (label windows).
run_windows() {
  await windows-deps
  await build-windows
  echo "== Windows tree (build-windows/, under wine)"
  bash scripts/test-windows.sh -j"$test_jobs"
}
# The last two trees' tests in the order their builds end, so that the tests of the first
# run while the other still builds.
if [ "$(first_built build-tsan build-windows)" = build-tsan ]; then
  run_tsan
  run_windows
else
  run_windows
  run_tsan
fi
