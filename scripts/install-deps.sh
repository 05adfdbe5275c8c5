#!/usr/bin/env bash
# Installs what building zun needs (Debian 12 packages). Idempotent.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
apt_install build-essential g++ cmake make pkg-config nlohmann-json3-dev \
  libgtest-dev libgmock-dev libssl-dev zlib1g-dev ca-certificates
# libcurl's headers only: the library itself is loaded at first use by the
# HTTP probes (never linked, so other commands do not pay for it).
apt_install libcurl4-openssl-dev
# What the program opens at run time with dlopen: libcrypto.so.3 (digests and
# certificate reading) and libcurl.so.4 (HTTP probes); neither is needed to
# start.
apt_install libssl3 libcurl4
