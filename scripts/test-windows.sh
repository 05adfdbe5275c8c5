#!/usr/bin/env bash
# Cross-builds zun for Windows into ./build-win and runs its tests under
# wine: the portable unit tests, the tests of the Windows files, and the end
# to end cases, which the Linux build's tests/e2e/e2e_windows drives (so the
# Linux build in ./build must exist). Leaves no wine process behind.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
root=$(repo_root)
bash "$root/scripts/win-deps.sh"
cd "$root"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DZUN_HOST_BUILD_DIR="$root/build" >/dev/null
cmake --build build-win -j"$(nproc)"

# wine's own state lives in the build; nothing of it is shown or asked.
export WINEPREFIX="$root/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The server finds its socket under TMPDIR: every wine program must see the
# same one.
unset TMPDIR
trap 'wineserver -k >/dev/null 2>&1 </dev/null || true' EXIT
# A server that outlives single programs, its output away from CTest's
# pipes, and a prefix made before the tests start: otherwise wine's helper
# processes, started by the first test, keep CTest's pipes open.
# The server needs the prefix folder to exist (a fresh build has none).
mkdir -p "$WINEPREFIX"
# One already running for this prefix (a run by hand) will do.
wineserver -p >/dev/null 2>&1 </dev/null || [ $? = 2 ]
wine wineboot -i >/dev/null 2>&1 </dev/null
ctest --test-dir build-win --output-on-failure -j"$(test_jobs)" --timeout 600 </dev/null
