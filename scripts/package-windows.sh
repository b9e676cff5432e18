#!/usr/bin/env bash
# Makes build-windows/Quillhold-windows-x64.zip (main.exe, quillhold-tuf.exe, root.json,
# LIESMICH.txt), building what is missing.
# Usage: scripts/package-windows.sh ROOT_JSON    the update repository's trusted root
set -euo pipefail
cd "$(dirname "$0")/.."
root_json=$(realpath "${1:?usage: scripts/package-windows.sh ROOT_JSON}")
deps=$(scripts/windows-deps.sh)
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-w64-x86_64.cmake" \
  -DQUILLHOLD_WINDOWS_DEPS="$deps" -DQUILLHOLD_WERROR=ON -DQUILLHOLD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Release -DQUILLHOLD_TRUSTED_ROOT="$root_json" >/dev/null
cmake --build build-windows -j"${QUILLHOLD_JOBS:-2}" --target package-windows
