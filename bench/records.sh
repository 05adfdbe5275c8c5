#!/usr/bin/env bash
# Load time of large domain records: a services.config.json with 100,000
# distinct keys (about 1.7 MB), once as keys the reader does not know at the
# top of the record and once as the environment of one node service (whose
# ecosystem file is then written with all of them). `zun domain add` on the
# existing domain reads the record and writes the domain's ecosystem file.
# KEYS overrides the number of keys; prints hyperfine's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }
keys=${KEYS:-100000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ZUN_HOME=$work/zun ZUN_CONFIG_FILE=$work/home/.zun/config NO_COLOR=1
mkdir -p "$HOME" "$ZUN_HOME"/{domains,backups,configs,logs,ssl}

# record <domain> <where>: writes the domain's services record with the keys
# at the top ("top") or in the service's env ("env").
record() {
  "$zun" domain add "$1" >/dev/null
  awk -v n="$keys" -v where="$2" -v domain="$1" 'BEGIN {
    printf "{\n  \"domain\": \"%s\",\n", domain
    if (where == "top") for (i = 0; i < n; i++) printf "  \"k%06d\": \"v\",\n", i
    printf "  \"services\": [\n    {\n      \"name\": \"app\",\n      \"enabled\": true,\n      \"type\": \"node\",\n"
    printf "      \"hosts\": [],\n      \"port\": 3001,\n      \"entryPoint\": \"app.js\",\n      \"env\": {\n"
    if (where == "env") for (i = 0; i < n; i++) printf "        \"K%06d\": \"v\",\n", i
    printf "        \"PORT\": \"3001\"\n      }\n    }\n  ]\n}\n"
  }' >"$ZUN_HOME/domains/$1/services.config.json"
}
record com-top top
record com-env env
ls -l "$ZUN_HOME"/domains/com-{top,env}/services.config.json | awk '{print $5, $9}'

hyperfine -N --warmup 2 --runs "${RUNS:-10}" --style basic \
  "$zun domain add com-top" "$zun domain add com-env"
