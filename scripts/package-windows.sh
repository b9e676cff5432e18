#!/usr/bin/env bash
# Makes build-windows/Quillhold-windows-x64.zip (main.exe, quillhold-tuf.exe, root.json,
# LIESMICH.txt, Beispiel/config.json), building what is missing.
# Usage: scripts/package-windows.sh ROOT_JSON    the update repository's trusted root
set -euo pipefail
cd "$(dirname "$0")/.."
root_json=$(realpath "${1:?usage: scripts/package-windows.sh ROOT_JSON}")
deps=$(scripts/windows-deps.sh)
export QUILLHOLD_WINDOWS_DEPS=$deps  # the windows preset takes it from here
cmake --preset windows -DQUILLHOLD_TRUSTED_ROOT="$root_json"
cmake --build --preset windows -j"${QUILLHOLD_JOBS:-2}" --target package-windows
