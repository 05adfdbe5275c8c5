#!/usr/bin/env bash
# Installs what the tests need and creates the unprivileged test account
# (passwordless sudo) that runs the steps which refuse root or must prove the
# consent question and the sudo fallbacks. Idempotent.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
ensure_root "$@"
apt_install sudo util-linux procps iproute2 curl hyperfine strace time
# Real web servers and PHP-FPM for the web-server tests (never started as
# system services; the tests run their own instances under temporary prefixes).
apt_install nginx apache2 php8.2-fpm openssl
# Runtimes of the node, go and python services (pip: the python runtime check;
# venv: the deploy tests install requirements into a venv, since Debian's pip
# refuses the system python) and their process manager: the starter programs
# are built and run under a real pm2 by the tests.
apt_install golang-go python3 python3-pip python3-venv
# node's own builds carry npm and conflict with Debian's separate npm package.
command -v node >/dev/null 2>&1 || apt_install nodejs
command -v npm >/dev/null 2>&1 || apt_install npm
pm2_version=6.0.14
installed_pm2=$(node -e 'try { console.log(require(process.argv[1] + "/pm2/package.json").version) } catch (e) {}' \
  "$(npm root -g)")
if [ "$installed_pm2" != "$pm2_version" ]; then
  npm install --global --no-audit --no-fund "pm2@$pm2_version"
fi
# cgi-fcgi: a FastCGI client that proves a written PHP-FPM pool serves.
apt_install libfcgi-bin
# Diagnosis names the program that holds a port through lsof; its
# reachability check honours access lists, which setfacl makes.
apt_install lsof acl
# Source trees: git with local bare repositories as origins; unzip and
# python's zipfile read the archives independently of the program; zip is
# the yardstick of the archive benchmark, time measures its peak memory.
apt_install git unzip zip python3 time
# Real database servers and clients for the backup tests (the tests start
# their own MariaDB and PostgreSQL on loopback with data under a temporary
# folder; the packaged instances stay stopped). php8.2-mysql: a PHP page's
# own PDO login to MariaDB.
apt_install mariadb-server mariadb-client postgresql-15 postgresql-client-15 sqlite3 php8.2-mysql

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
