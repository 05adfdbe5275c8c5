#!/usr/bin/env bash
# Installs what building zun needs (Debian 12 packages). Idempotent.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
apt_install build-essential g++ cmake make pkg-config nlohmann-json3-dev \
  libgtest-dev libgmock-dev ca-certificates zlib1g-dev
