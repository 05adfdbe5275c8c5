# Shared helpers of the set-up scripts.

# Re-runs the calling script as root when it is not (sudo must exist then).
ensure_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      exec sudo -E bash "$0" "$@"
    fi
    echo "This script needs root (run it as root or install sudo)." >&2
    exit 1
  fi
}

# Installs the Debian packages that are missing, without starting services.
apt_install() {
  missing=""
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  [ -z "$missing" ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  # Packaged daemons must not start on install: the tests run their own
  # instances under temporary prefixes.
  policy_made=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  rc=0
  apt-get update -qq || rc=$?
  # shellcheck disable=SC2086
  [ "$rc" = 0 ] && { apt-get install -y -qq --no-install-recommends $missing || rc=$?; }
  if [ "$policy_made" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
  return $rc
}

repo_root() {
  cd "$(dirname "$0")/.." && pwd
}

# CTest's parallel jobs: twice the cores, since most end-to-end tests spend
# their time waiting on servers, wine or child programs rather than
# computing. ZUN_TEST_JOBS overrides.
test_jobs() {
  echo "${ZUN_TEST_JOBS:-$(( $(nproc) * 2 ))}"
}

# Runs a command and then says how long it took: wall-clock, and the CPU of
# the processes it waited for (a daemon it leaves running, such as wine's
# server, is not counted). Phases that overlap are timed in their own
# processes, so that neither counts the other.
# The status is taken here rather than left to set -e inside the timed
# command: a CI run's bash died of a segmentation fault as the wine tests
# failed there, before its exit trap could stop wine's servers.
phase() {
  local name=$1 rc=0
  shift
  TIMEFORMAT="== $name: %0R s wall, %0U s user, %0S s sys"
  time "$@" || rc=$?
  return "$rc"
}
