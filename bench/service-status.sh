#!/usr/bin/env bash
# Time of `zun service status` over 50 node services running under the real
# pm2, beside `pm2 jlist` alone, in one hyperfine run as the test account
# (pm2 refuses root) with a short PM2_HOME. status reads pm2's list once, so
# its own share is its time minus that of the one jlist; the goal is a share
# under 10% of jlist's time. Run as root (it makes the workspace for the
# test account); SERVICES (default 50) and RUNS (default 20) change the size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
user=${ZUN_TEST_USER:-zuntest}
n=${SERVICES:-50}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }
[ "$(id -u)" = 0 ] && id "$user" >/dev/null 2>&1 || { echo "run as root, with the account $user present" >&2; exit 1; }

work=$(mktemp -d /tmp/zst-XXXXXX)
as() { runuser -u "$user" -- env HOME="$work/home" ZUN_HOME="$work/zun" ZUN_CONFIG_FILE="$work/home/config" \
  PM2_HOME="$work/pm2" NO_COLOR=1 "$@"; }
trap 'as pm2 kill >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cp "$zun" "$work/zun-bin"
mkdir -p "$work"/home "$work"/zun/{domains,backups,configs,logs,ssl} "$work/pm2"
: >"$work/home/config"

# Five domains of n/5 node services each: records, folders with a program
# that only waits, and one ecosystem file with every app so pm2 starts them
# in one call.
python3 - "$work" "$n" <<'EOF'
import json, os, sys
work, n = sys.argv[1], int(sys.argv[2])
apps = []
per = max(1, n // 5)
for i in range(n):
    d, s = f"com-bench{i // per}", f"app{i:03d}"
    folder = f"{work}/zun/domains/{d}/{s}"
    os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/app.js", "w") as f:
        f.write("setInterval(() => {}, 1 << 30);\n")
    records = f"{work}/zun/domains/{d}/services.config.json"
    doc = json.load(open(records)) if os.path.exists(records) else {"domain": d, "services": []}
    doc["services"].append({"name": s, "enabled": True, "type": "node", "port": 3000 + i, "entryPoint": "app.js"})
    json.dump(doc, open(records, "w"), indent=2)
    apps.append({"name": f"zun_{d}_{s}", "cwd": folder, "script": "./app.js"})
json.dump({"apps": apps}, open(f"{work}/all.config.json", "w"), indent=2)
EOF
chown -R "$user" "$work"
as pm2 start "$work/all.config.json" >/dev/null
online=$(as "$work/zun-bin" service status | grep -c ' online$' || true)
echo "== $n node services, $online online under pm2"
[ "$online" = "$n" ] || { echo "not every service is online" >&2; exit 1; }

# Both outputs go through a pipe, as pm2's list does inside zun (node
# writes to /dev/null much faster than to a pipe).
as hyperfine -N --output=pipe --warmup 3 --runs "${RUNS:-20}" --style basic --export-json "$work/times.json" \
  "pm2 jlist" "$work/zun-bin service status"
# pm2's own time varies a lot from run to run, so zun's share is also
# measured without it: pm2 replaced by a stand-in that prints the list just
# captured, against that stand-in alone.
mkdir -p "$work/standin"
as pm2 jlist >"$work/jlist.json"
printf '#!/bin/sh\nexec cat %s\n' "$work/jlist.json" >"$work/standin/pm2"
chmod 0755 "$work/standin/pm2"
chown -R "$user" "$work/standin"
as env PATH="$work/standin:$PATH" hyperfine -N --output=pipe --warmup 3 --runs "${RUNS:-20}" --style basic \
  --export-json "$work/own.json" "$work/standin/pm2 jlist" "$work/zun-bin service status"
python3 - "$work/times.json" "$work/own.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
jlist, status = r[0]["median"], r[1]["median"]
own = status - jlist
print(f"median: pm2 jlist {jlist * 1000:.1f} ms, zun service status {status * 1000:.1f} ms, "
      f"ratio {status / jlist:.3f}; zun's own share {own * 1000:.1f} ms = {own / jlist * 100:.1f}% of jlist (goal < 10%)")
s = json.load(open(sys.argv[2]))["results"]
cat, standin = s[0]["median"], s[1]["median"]
print(f"with the list from a stand-in: cat {cat * 1000:.1f} ms, zun service status {standin * 1000:.1f} ms; "
      f"zun's own work {(standin - cat) * 1000:.1f} ms = {(standin - cat) / jlist * 100:.1f}% of jlist")
EOF
