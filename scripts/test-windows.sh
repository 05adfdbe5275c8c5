#!/usr/bin/env bash
# Cross-builds zun for Windows into ./build-win and runs its tests under
# wine: the portable unit tests, the tests of the Windows files, and the end
# to end cases, which the Linux build's tests/e2e/e2e_windows drives (so the
# Linux build in ./build must exist). Leaves no wine process behind.
# --build-only stops after the cross-build.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
root=$(repo_root)
bash "$root/scripts/win-deps.sh"
cd "$root"
winbuild() {
  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DZUN_HOST_BUILD_DIR="$root/build" -DZUN_FULL_OPTIMIZATION="${ZUN_FULL_OPTIMIZATION:-ON}" >/dev/null
  cmake --build build-win -j"$(nproc)"
}
phase "Windows configure and build" winbuild
if [ "${1:-}" = --build-only ]; then exit 0; fi

# wine's own state lives in the build; nothing of it is shown or asked.
export WINEPREFIX="$root/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The server finds its socket under TMPDIR: every wine program must see the
# same one.
unset TMPDIR
# A second prefix for the tests that place programs in its drive C (the
# web servers' and database tools' fixed folders): every program of a prefix
# sees its drive C, so in the first they would be found by the other tests.
prefixes=("$WINEPREFIX" "$root/build-win/wine-c")
trap 'for p in "${prefixes[@]}"; do WINEPREFIX=$p wineserver -k >/dev/null 2>&1 </dev/null || true; done' EXIT
# A server that outlives single programs, its output away from CTest's
# pipes, and a prefix made before the tests start: otherwise wine's helper
# processes, started by the first test, keep CTest's pipes open.
# The server needs the prefix folder to exist (a fresh build has none).
for p in "${prefixes[@]}"; do
  mkdir -p "$p"
  # One already running for this prefix (a run by hand) will do.
  WINEPREFIX=$p wineserver -p >/dev/null 2>&1 </dev/null || [ $? = 2 ]
  WINEPREFIX=$p wine wineboot -i >/dev/null 2>&1 </dev/null
done
phase "Windows tests under wine" ctest --test-dir build-win --output-on-failure -j"$(test_jobs)" --timeout 600 </dev/null
