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
# Nothing reads the debug information of a CI build, nor needs its code at
# full speed: leaving the first out cuts about a quarter of the compile
# time, -O1 instead of -O2 a fifth to a third of the rest.
if [ "${CI:-}" = true ]; then export ZUN_DEBUG_INFO=OFF ZUN_FULL_OPTIMIZATION=OFF; fi
# The cross-build runs at low priority beside the Linux build and tests: it
# takes the time the first leaves idle (links, steps that wait on others)
# and the second spends waiting on servers and child programs. The tests
# under wine follow both.
winlog=$(mktemp)
nice -n 15 bash "$root/scripts/test-windows.sh" --build-only >"$winlog" 2>&1 </dev/null &
winbuild=$!
status=0
phase "Linux configure and build" bash "$root/scripts/build.sh" || status=$?
if [ "$status" = 0 ]; then
  (cd "$root/build" && phase "Linux tests" ctest --output-on-failure -j"$(test_jobs)" --timeout 600 </dev/null) || status=$?
fi
winstatus=0
wait "$winbuild" || winstatus=$?
cat "$winlog"
rm -f "$winlog"
[ "$status" = 0 ] || exit "$status"
[ "$winstatus" = 0 ] || exit "$winstatus"
bash "$root/scripts/test-windows.sh"
