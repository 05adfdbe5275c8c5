#!/usr/bin/env bash
# Runs every test: installs the build and test dependencies, builds, and runs
# the unit and end-to-end suites through CTest; then the Windows cross-build
# and its tests under wine (scripts/test-windows.sh).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
root=$(repo_root)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/test-deps.sh"
# Nothing reads the debug information of a CI build; leaving it out cuts
# about a quarter of the compile time.
if [ "${CI:-}" = true ]; then export ZUN_DEBUG_INFO=OFF; fi
bash "$root/scripts/build.sh"
(cd "$root/build" && ctest --output-on-failure -j"$(test_jobs)" --timeout 600 </dev/null)
bash "$root/scripts/test-windows.sh"
