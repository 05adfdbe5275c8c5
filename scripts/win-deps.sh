#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests under wine need
# (Debian 12 packages). Idempotent.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
# The posix-threads flavour of mingw-w64's g++ (std::thread, std::mutex);
# its binutils read the import table of the built program and, through
# windres, link the program's manifest in as a resource; zlib for mingw
# links statically into the program.
apt_install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
# wine runs the Windows tests; 64-bit only, no i386 architecture needed.
apt_install wine wine64
# wine's TLS (Schannel, behind the probes' https) runs on GnuTLS.
apt_install libgnutls30
# GoogleTest is cross-built from Debian's source package files.
apt_install googletest
