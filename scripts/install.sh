#!/usr/bin/env bash
# Installs the dependencies, builds zun, installs it to /usr/local/bin and
# runs it once.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
root=$(repo_root)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cmake --install "$root/build" --prefix /usr/local >/dev/null
echo "Installed $(command -v zun)"
zun help
