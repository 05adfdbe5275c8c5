#!/usr/bin/env bash
# Installs what the tests need and creates the unprivileged test account
# (passwordless sudo) that runs the steps which refuse root or must prove the
# consent question and the sudo fallbacks. Idempotent.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
apt_install sudo util-linux procps iproute2 curl hyperfine time
# Real web servers and PHP-FPM for the web-server tests (never started as
# system services; the tests run their own instances under temporary prefixes).
apt_install nginx apache2 php8.2-fpm openssl
# Real database servers and clients for the backup tests (the tests start
# their own MariaDB and PostgreSQL on loopback with data under a temporary
# folder; the packaged instances stay stopped).
apt_install mariadb-server mariadb-client postgresql-15 postgresql-client-15 sqlite3

test_user=zuntest
if ! id "$test_user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$test_user"
fi
sudoers=/etc/sudoers.d/zuntest
if [ ! -f "$sudoers" ]; then
  printf '%s ALL=(ALL) NOPASSWD: ALL\nDefaults:%s !requiretty\n' "$test_user" "$test_user" > "$sudoers.tmp"
  chmod 0440 "$sudoers.tmp"
  visudo -cf "$sudoers.tmp" >/dev/null
  mv "$sudoers.tmp" "$sudoers"
fi
