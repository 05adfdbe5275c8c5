#!/usr/bin/env bash
# Start-up cost of zun: `zun help` and a workspace read (`zun path .`)
# against /bin/true, over repeated runs. Prints hyperfine's summary, whose
# "ran N times faster" line is the ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ZUN_HOME=$work/zun ZUN_CONFIG_FILE=$work/home/.zun/config NO_COLOR=1
mkdir -p "$HOME" "$ZUN_HOME"/{domains,backups,configs,logs,ssl}

hyperfine -N --warmup 20 --runs "${RUNS:-500}" --style basic \
  '/bin/true' "$zun help" "$zun path ." -i
