#!/usr/bin/env bash
# zun diagnose with a 2 GiB and a 10 KiB pm2 error log: the log scan reads
# only the end of a log, so both take the same time. pm2 and the web
# server are left out (an empty PATH, no host), so the log read is the only
# difference between the two runs. Prints hyperfine's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
line='2026-12-14T21:00:00: Error: connect ECONNREFUSED 127.0.0.1:5432 at TCPConnectWrap.afterConnect'
for size in big small; do
  ws=$work/$size
  mkdir -p "$ws"/home "$ws"/zun/{domains/com-example/api,backups,configs,logs,ssl} "$ws"/pm2/logs "$ws"/bin
  printf 'host_provider=skip\n' > "$ws"/home/config
  printf '{"domain": "com-example", "services": [{"name": "api", "type": "node", "enabled": true, "port": 3000}]}\n' \
    > "$ws"/zun/domains/com-example/services.config.json
  log=$ws/pm2/logs/zun_com-example_api-error.log
  if [ "$size" = big ]; then
    { yes "$line" || true; } | head -c $((2 * 1024 * 1024 * 1024)) > "$log"
  else
    { yes "$line" || true; } | head -c $((10 * 1024)) > "$log"
  fi
done
run() { echo "env -i HOME=$work/$1/home ZUN_HOME=$work/$1/zun ZUN_CONFIG_FILE=$work/$1/home/config PM2_HOME=$work/$1/pm2 PATH=$work/$1/bin NO_COLOR=1 $zun diagnose com-example/api"; }
hyperfine -N --warmup 3 --runs "${RUNS:-30}" --style basic -i -n "2 GiB log" "$(run big)" -n "10 KiB log" "$(run small)"
