#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test:
#   1. build/       optimised, warnings as errors: every test (unit and integration) by ctest;
#   2. build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer (with float-cast-overflow,
#                   which -fsanitize=undefined leaves out): every test but the heavy ones;
#   3. build-tsan/  ThreadSanitizer: every test but the heavy ones;
#   4. build-windows/ cross-built for Windows with mingw-w64: its tests under wine.
# Heavy tests (label heavy: several servers, or longer than about 20 s) run in build/ only.
# Run as root, or as a user who may sudo apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_ctest() {
  local dir=$1
  shift
  echo "== ctest in $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@")
}

bash scripts/build.sh build
run_ctest build

# The sanitizer builds run the same tests (the integration tests then run the sanitized
# service too); benchmarks are not built there.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLHOLD_SANITIZE=address,undefined,float-cast-overflow -DQUILLHOLD_BENCH=OFF -DQUILLHOLD_HEAVY_TESTS=OFF
run_ctest build-asan -LE heavy

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLHOLD_SANITIZE=thread -DQUILLHOLD_BENCH=OFF -DQUILLHOLD_HEAVY_TESTS=OFF
run_ctest build-tsan -LE heavy

# Windows: main.exe and its tests cross-built with mingw-w64 in build-windows/, run under
# wine (label windows).
echo "== Windows tree (build-windows/, under wine)"
bash scripts/test-windows.sh
