#!/usr/bin/env bash
# Configures and builds zun and its tests into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
# ZUN_DEBUG_INFO=OFF leaves debug information out, ZUN_FULL_OPTIMIZATION=OFF
# compiles with -O1 (scripts/test.sh in CI).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUN_DEBUG_INFO="${ZUN_DEBUG_INFO:-ON}" \
  -DZUN_FULL_OPTIMIZATION="${ZUN_FULL_OPTIMIZATION:-ON}" >/dev/null
cmake --build build -j"$(nproc)"
