#!/usr/bin/env bash
# Configures and builds one tree by its preset (CMakePresets.json): scripts/build.sh PRESET
#   release: build/   asan: build-asan/   tsan: build-tsan/   windows: build-windows/
# QUILLHOLD_JOBS: the compilers run at once (default: the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: scripts/build.sh release|asan|tsan|windows}
cmake --preset "$preset"
cmake --build --preset "$preset" -j"${QUILLHOLD_JOBS:-$(nproc)}"
