#!/usr/bin/env bash
# Time of the hosts-file block operations on large files of three shapes:
# a block of 100,000 hosts, 100,000 start markers left without end markers
# (a script that kept appending), and 20,000 complete blocks. Each run
# removes a host that is not there (the file is read, rewritten and checked
# for what stays) through the test driver, since no command reaches the
# block yet. N overrides the count; prints hyperfine's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
driver=${ZUN_HOSTSFILE_DRIVER:-$root/build/tests/e2e/zun-hostsfile-driver}
[ -x "$driver" ] || { echo "build the tests first ($driver is missing)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }
n=${N:-100000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v n="$n" 'BEGIN {
  print "127.0.0.1 localhost"
  print "# >>> ZUN-HOSTS >>>"
  for (i = 0; i < n; i++) printf "127.0.0.1 h%06d.test\n", i
  print "# <<< ZUN-HOSTS <<<"
}' >"$work/block"
awk -v n="$n" 'BEGIN { print "127.0.0.1 localhost"; for (i = 0; i < n; i++) print "# >>> ZUN-HOSTS >>>" }' >"$work/stray"
awk -v n="$((n / 5))" 'BEGIN {
  for (i = 0; i < n; i++) printf "# >>> ZUN-HOSTS >>>\n127.0.0.1 b%06d.test\n# <<< ZUN-HOSTS <<<\n", i
}' >"$work/blocks"
ls -l "$work"/{block,stray,blocks} | awk '{print $5, $9}'

cmds=()
for shape in block stray blocks; do
  cmds+=("ZUN_HOSTS_FILE=$work/$shape $driver remove absent.test")
done
hyperfine --warmup 1 --runs "${RUNS:-10}" --style basic "${cmds[@]}"
