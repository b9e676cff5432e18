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
# Run as root, or as a user who may sudo apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
run_ctest() {
  local preset=$1
  echo "== ctest --preset $preset"
  ctest --preset "$preset" -j"$jobs"
}

bash scripts/build.sh release
run_ctest release

# The sanitizer builds run the same tests but the heavy ones (the integration tests then run
# the sanitized service too); benchmarks are not built there.
bash scripts/build.sh asan
run_ctest asan

bash scripts/build.sh tsan
run_ctest tsan

# Windows: main.exe and its tests cross-built with mingw-w64 in build-windows/, run under
# wine (label windows).
echo "== Windows tree (build-windows/, under wine)"
bash scripts/test-windows.sh
