#!/usr/bin/env bash
# Time of `zun host list` over large workspaces against /bin/true: for each
# size (SIZES, default "100 1000 10000" domains) a workspace whose domains
# each have one node service with two hosts, the records written directly,
# the two host files per domain in the available folder (one of them linked
# from the enabled folder) and a certificate record for every tenth domain.
# No web server runs: listing reads folders and records only (and asks the
# installed nginx for its version). Prints hyperfine's summary per size and
# a last table of medians and ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# workspace <dir> <domains>
workspace() {
  local dir=$1 n=$2
  mkdir -p "$dir"/home/.zun "$dir"/zun/{domains,backups,configs,logs,ssl/hosts} "$dir"/sites/{available,enabled}
  printf 'host_provider=nginx\nNGINX_SITES_AVAILABLE=%s\nNGINX_SITES_ENABLED=%s\nNGINX_LOG_DIR=%s\n' \
    "$dir/sites/available" "$dir/sites/enabled" "$dir/logs" >"$dir/home/.zun/config"
  awk -v n="$n" -v dir="$dir" 'BEGIN {
    for (i = 0; i < n; i++) {
      print dir "/zun/domains/" sprintf("com-site%05d", i)
      if (i % 10 == 0) print dir "/zun/ssl/hosts/" sprintf("site%05d.test", i)
    }
  }' | xargs mkdir -p
  awk -v n="$n" -v dir="$dir" 'BEGIN {
    for (i = 0; i < n; i++) {
      d = sprintf("com-site%05d", i)
      a = sprintf("site%05d.test", i); b = sprintf("www.site%05d.test", i)
      f = dir "/zun/domains/" d "/services.config.json"
      printf "{\n  \"domain\": \"%s\",\n  \"services\": [\n    {\n      \"name\": \"app\",\n      \"enabled\": true,\n", d > f
      printf "      \"type\": \"node\",\n      \"hosts\": [\n        \"%s\",\n        \"%s\"\n      ],\n", a, b > f
      printf "      \"publicPath\": \"public\",\n      \"documentRoot\": \"public\",\n" > f
      printf "      \"runtime\": {\"node\": true, \"go\": false, \"python\": false, \"php\": false, \"pm2\": true, \"systemd\": false, \"port\": true},\n" > f
      printf "      \"port\": %d,\n      \"entryPoint\": \"app.js\",\n", 3000 + i % 60000 > f
      printf "      \"env\": {\"NODE_ENV\": \"production\", \"PORT\": \"%d\"}\n    }\n  ]\n}\n", 3000 + i % 60000 > f
      close(f)
      for (h = 0; h < 2; h++) {
        host = h ? b : a
        s = dir "/sites/available/zun__" host ".conf"
        printf "server {\n    listen 80;\n    server_name %s;\n}\n", host > s
        close(s)
      }
      if (i % 10 == 0) {
        c = dir "/zun/ssl/hosts/" a
        printf "{\n  \"enabled\": true,\n  \"provider\": \"custom\",\n  \"certFile\": \"%s/fullchain.pem\",\n  \"keyFile\": \"%s/privkey.pem\",\n  \"autoRenew\": \"unsupported\"\n}", c, c > (c "/ssl.json")
        close(c "/ssl.json")
      }
    }
  }'
  ln -s "$dir"/sites/available/zun__site*.conf "$dir/sites/enabled/"
}

summary=()
for n in ${SIZES:-100 1000 10000}; do
  dir=$work/w$n
  workspace "$dir" "$n"
  export HOME=$dir/home ZUN_HOME=$dir/zun ZUN_CONFIG_FILE=$dir/home/.zun/config NO_COLOR=1
  rows=$("$zun" host list | grep -c -- '->')
  echo "== $n domains, $rows hosts listed"
  hyperfine -N --warmup 3 --runs "${RUNS:-20}" --style basic --export-json "$dir/times.json" \
    '/bin/true' "$zun host list" -i
  summary+=("$(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base, run = r[0]["median"], r[1]["median"]
print(f"{sys.argv[2]:>6} domains  median {run * 1000:8.2f} ms  /bin/true {base * 1000:6.2f} ms  ratio {run / base:7.1f}")
' "$dir/times.json" "$n")")
done
printf '%s\n' "${summary[@]}"
