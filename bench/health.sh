#!/usr/bin/env bash
# Speed and memory of `zun health` on 200 and 1,000 enabled services whose
# hosts are served by a real nginx on this namespace's loopback, spread over
# ten domains and all in one domain. Five of them are node services under
# the real pm2 (run as the test account with a short PM2_HOME), so the sweep
# asks pm2 for its list once; the rest are static sites.
#
# The sweep's outside work is that one `pm2 jlist` and one request per
# service through nginx. zun's CPU time (user and system) is taken from a
# sweep whose pm2 is a stand-in printing the list just captured, less the
# CPU time of that stand-in run alone the same way (the shell and cat
# standing in for pm2 and the env that puts them first on the PATH are not
# zun's work). Part of that CPU time is the requests themselves: a fresh
# loopback connection per request costs the client the kernel's work for
# both ends of it (on loopback the server's receive path runs in the
# sender's system calls). bench/probe-floor.c measures that floor: the same
# requests with the probe's calls and nothing else. zun's own time is its
# CPU time less the floor; the outside work is the wall time of a real
# sweep less zun's own time. Reported per case: wall time, zun's CPU, the
# requests' floor, zun's own time, the outside work, own / outside (goal
# < 10%), zun's CPU / outside with the connections counted as zun's (for
# comparison), own time per service (linear: no growth with the count),
# zun's peak RSS (flat), and how many times pm2 ran per sweep (one).
# Run as root after scripts/test-deps.sh; everything runs in private
# namespaces and is removed at the end.
#   SIZES  service counts (default "200 1000")
#   RUNS   timed runs per case after one warm-up (default 5; the median is shown)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZUN_BENCH_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root (nginx goes in private namespaces)" >&2; exit 1; }
  id zuntest >/dev/null 2>&1 || { echo "the zuntest account is missing (scripts/test-deps.sh)" >&2; exit 1; }
  export ZUN_BENCH_INNER=1
  exec unshare --net --mount --pid --fork --kill-child --mount-proc \
    sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
sizes=${SIZES:-200 1000}
runs=${RUNS:-5}
user=zuntest
pm2apps=5

work=$(mktemp -d /tmp/zun-bench-health-XXXXXX)
chmod 755 "$work"
as() { runuser -u "$user" -- env HOME="$work/home" ZUN_HOME="$work/zun" ZUN_CONFIG_FILE="$work/home/config" \
  PM2_HOME="$work/pm2" NO_COLOR=1 PATH="$work/bin:$PATH" "$@"; }
trap 'as pm2 kill >/dev/null 2>&1 || true; [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
cp "$zun" "$work/zun-bin"
cc -O2 -o "$work/probe-floor" "$root/bench/probe-floor.c"
# pm2 behind a wrapper that counts its runs.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho x >>%s/pm2-runs\nexec %s "$@"\n' "$work" "$(command -v pm2)" >"$work/bin/pm2"
chmod 755 "$work/bin/pm2"

# Records, folders and nginx server blocks for n services; layout "spread"
# (ten domains) or "one" (a single domain). The first five are node
# services, started under pm2 once for all cases.
make_case() {
  local n=$1 layout=$2
  rm -rf "$work/zun" "$work/nginx/sites"
  mkdir -p "$work"/zun/{domains,backups,configs,logs,ssl} "$work/nginx/sites"
  python3 - "$work" "$n" "$layout" "$pm2apps" <<'EOF'
import json, os, sys
work, n, layout, apps = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
per = n if layout == "one" else max(1, n // 10)
records = {}
for i in range(n):
    d, s = f"com-bench{i // per}", f"s{i:04d}"
    folder = f"{work}/zun/domains/{d}/{s}"
    host = f"{s}.{d}.test"
    if i < apps:
        svc = {"name": s, "enabled": True, "type": "node", "port": 3600 + i, "entryPoint": "app.js", "hosts": [host]}
        upstream = f"proxy_pass http://127.0.0.1:{3600 + i};"
        os.makedirs(f"{work}/apps", exist_ok=True)
    else:
        svc = {"name": s, "enabled": True, "type": "static", "hosts": [host]}
        os.makedirs(f"{folder}/public", exist_ok=True)
        with open(f"{folder}/public/index.html", "w") as f:
            f.write(f"{s}\n")
        upstream = f"root {folder}/public;"
    records.setdefault(d, []).append(svc)
    with open(f"{work}/nginx/sites/{host}.conf", "w") as f:
        f.write(f"server {{ listen 127.0.0.1:80; server_name {host}; location / {{ {upstream} }} }}\n")
for d, svcs in records.items():
    with open(f"{work}/zun/domains/{d}/services.config.json", "w") as f:
        json.dump({"domain": d, "services": svcs}, f)
EOF
  ls "$work/nginx/sites" | sed 's/\.conf$//' >"$work/hosts"
  chown -R "$user" "$work/zun"
  kill -HUP "$(cat "$work/nginx/nginx.pid")"
  # The reload is done once the new workers answer for the last host.
  local last
  last=$(basename "$(ls "$work/nginx/sites" | sort | tail -1)" .conf)
  until curl -fs -o /dev/null -H "Host: $last" http://127.0.0.1/; do sleep 0.1; done
}

# ---- nginx and the pm2 apps ----
mkdir -p "$work/nginx/sites" "$work/nginx/tmp" "$work/home" "$work/pm2"
: >"$work/home/config"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server_names_hash_max_size 4096; server_names_hash_bucket_size 128;
  include $work/nginx/sites/*.conf;
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
apps='{"apps": ['
for ((i = 0; i < pm2apps; i++)); do
  [ "$i" = 0 ] || apps+=','
  apps+="{\"name\": \"zun_com-bench0_s$(printf %04d "$i")\", \"script\": \"$work/app.js\", \"env\": {\"PORT\": \"$((3600 + i))\"}}"
done
echo "$apps]}" >"$work/apps.json"
echo "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT, '127.0.0.1');" >"$work/app.js"
chown -R "$user" "$work"
as pm2 start "$work/apps.json" >/dev/null
for ((i = 0; i < pm2apps; i++)); do
  until curl -fs -o /dev/null "http://127.0.0.1:$((3600 + i))/"; do sleep 0.1; done
done

# ---- runs ----
# One sweep timed by bash's `time` (milliseconds: /usr/bin/time prints
# hundredths, cut down, too coarse for a sweep of a few tens of
# milliseconds), its peak RSS from /usr/bin/time underneath: "<wall s>
# <user s> <system s> <peak RSS KiB>" appended to the file. Both count the
# command and every process it waited for. A failed sweep (status 1) is
# still a sweep.
cat >"$work/measure.sh" <<'EOF'
out=$1
shift
TIMEFORMAT='%3R %3U %3S'
{ time /usr/bin/time -f %M -o "$out.rss" "$@" >/dev/null 2>&3; } 3>&2 2>"$out.cpu"
rc=$?
echo "$(tail -1 "$out.cpu") $(tail -1 "$out.rss")" >"$out"
exit $rc
EOF
timed() {
  local out=$1
  shift
  as bash "$work/measure.sh" "$work/time.txt" "$@" 2>"$work/stderr.txt" ||
    [ "$?" = 1 ] || { cat "$work/stderr.txt" >&2; exit 1; }
  tail -1 "$work/time.txt" >>"$out"
}
# zun's own share is measured with pm2 replaced by a stand-in that prints
# the list just captured (user and system time then count zun, the env
# wrapper and the stand-in, whose own cost is measured alone and taken
# off; the peak RSS is zun's); the real runs give the wall time.
mkdir -p "$work/standin"
as pm2 jlist >"$work/jlist.json"
printf '#!/bin/sh\nexec cat %s\n' "$work/jlist.json" >"$work/standin/pm2"
chmod 755 "$work/standin/pm2"
: >"$work/jl"
for ((r = 0; r < runs; r++)); do timed "$work/jl" pm2 jlist; done
python3 -c 'import statistics, sys; print(f"pm2 jlist alone: median wall {statistics.median(float(l.split()[0]) for l in open(sys.argv[1])) * 1000:.0f} ms")' "$work/jl"
: >"$work/standin-cost"
for ((r = 0; r < runs * 4; r++)); do timed "$work/standin-cost" env PATH="$work/standin:$PATH" pm2 jlist; done
python3 -c 'import statistics, sys; print(f"stand-in pm2 alone (taken off own): median CPU {statistics.median(float(l.split()[1]) + float(l.split()[2]) for l in open(sys.argv[1])) * 1000:.1f} ms")' "$work/standin-cost"
printf '%-8s %-7s %8s %7s %8s %7s %10s %8s %8s %10s %8s %4s\n' services layout wall_ms cpu_ms floor_ms own_ms outside_ms own/out cpu/out own/svc_us rss_KiB pm2
for n in $sizes; do
  for layout in spread one; do
    make_case "$n" "$layout"
    as "$work/zun-bin" health >/dev/null || true  # warm-up
    : >"$work/pm2-runs"
    : >"$work/real"
    : >"$work/own"
    for ((r = 0; r < runs; r++)); do timed "$work/real" "$work/zun-bin" health; done
    pm2runs=$(($(wc -l <"$work/pm2-runs") / runs))
    : >"$work/floor"
    for ((r = 0; r < runs; r++)); do as "$work/probe-floor" <"$work/hosts" >>"$work/floor"; done
    if awk '$2 != 0 { bad = 1 } END { exit !bad }' "$work/floor"; then
      echo "the floor's requests did not all answer 2xx/3xx" >&2
      exit 1
    fi
    for ((r = 0; r < runs; r++)); do timed "$work/own" env PATH="$work/standin:$PATH" "$work/zun-bin" health; done
    python3 - "$work/real" "$work/own" "$n" "$layout" "$pm2runs" "$work/standin-cost" "$work/floor" <<'EOF'
import statistics, sys
real = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
own_rows = [list(map(float, l.split())) for l in open(sys.argv[2]) if l.strip()]
n, layout, pm2runs = int(sys.argv[3]), sys.argv[4], sys.argv[5]
standin = statistics.median(float(l.split()[1]) + float(l.split()[2]) for l in open(sys.argv[6]) if l.strip())
floor = statistics.median(int(l.split()[0]) for l in open(sys.argv[7]) if l.strip()) / 1e6
wall = statistics.median(r[0] for r in real)
cpu = statistics.median(r[1] + r[2] for r in own_rows) - standin
own = cpu - floor
rss = max(int(r[3]) for r in own_rows)
outside = wall - own
print(f"{n:<8} {layout:<7} {wall * 1000:8.0f} {cpu * 1000:7.0f} {floor * 1000:8.0f} {own * 1000:7.0f} "
      f"{outside * 1000:10.0f} {own / outside * 100:7.1f}% {cpu / (wall - cpu) * 100:7.1f}% "
      f"{own / n * 1e6:10.0f} {rss:8d} {pm2runs:>4}")
EOF
  done
done
