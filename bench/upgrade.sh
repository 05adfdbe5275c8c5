#!/usr/bin/env bash
# Time and peak memory of `zun upgrade --yes` with a 200 MiB release archive
# from a local HTTPS site (tests/e2e/upgrade_site.py on 127.0.0.1, a test
# authority's certificate), against `curl -o` plus `sha256sum` of the same
# file. Three zun figures: the download and verification alone (a run whose
# published digest does not match stops right after it), the whole upgrade,
# and for the latter the reference with `tar -xzf` added. Each figure is the
# median of RUNS runs. Run by hand; needs about 1 GiB of disk.
#   RUNS=5 SIZE=200M bash bench/upgrade.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
for tool in curl openssl sha256sum tar /usr/bin/python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }
done
runs=${RUNS:-5}
size=${SIZE:-200M}

work=$(mktemp -d "${BENCH_DIR:-/tmp}/zun-bench-XXXXXX")
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home ZUN_CONFIG_FILE=$work/home/.zun/config TMPDIR=$work/tmp NO_COLOR=1
mkdir -p "$HOME" "$TMPDIR" "$work/www/dl/releases" "$work/stage/zun-bench" "$work/ref"
cd "$work"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=zun-bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout site.key -out site.csr \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > site.ext
openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile site.ext \
  -out site.pem 2>/dev/null

echo "Making a $size release archive..."
head -c "$size" /dev/urandom > stage/zun-bench/payload
printf '#!/bin/sh\nexit 0\n' > stage/zun-bench/install.sh
chmod 0755 stage/zun-bench/install.sh
tar -I 'gzip -1' -cf www/dl/releases/vbench.tar.gz -C stage zun-bench
rm -rf stage
archive=www/dl/releases/vbench.tar.gz
(cd www/dl/releases && sha256sum vbench.tar.gz > SHA256SUMS && printf '%064d  vbench.tar.gz\n' 0 > WRONGSUMS)
reply='{"tag": "vbench", "version": "0.0.0", "build": 1, "tarball": "releases/vbench.tar.gz", "sha256": "releases/%s"}\n'

/usr/bin/python3 "$root/tests/e2e/upgrade_site.py" --root www --port 0 --log /dev/null --ready ready \
  --cert site.pem --key site.key &
server=$!
for _ in $(seq 100); do [ -s ready ] && break; sleep 0.1; done
port=$(cat ready)
url=https://127.0.0.1:$port/dl
export ZUN_DOWNLOAD_BASE=$url SSL_CERT_FILE=$work/ca.pem

# Runs the command RUNS times; prints the median "<seconds> <peak RSS in KiB>".
measure() {
  for _ in $(seq "$runs"); do
    sync
    # The mismatch run ends with status 1 by design; time then puts a line
    # before its figures.
    /usr/bin/time -f '%e %M' -o time.out "$@" >/dev/null 2>run.err || grep -v 'checksum mismatch' run.err >&2 || true
    tail -n 1 time.out
    rm -rf ref/*
  done | sort -n | awk '{ rows[NR] = $0 } END { print rows[int((NR + 1) / 2)] }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

reference='curl -sS --fail --cacert "$SSL_CERT_FILE" -o ref/vbench.tar.gz "$0/releases/vbench.tar.gz" && sha256sum ref/vbench.tar.gz'
read -r rsec rrss < <(measure bash -c "$reference" "$url")
read -r xsec xrss < <(measure bash -c "$reference"' && tar -xzf ref/vbench.tar.gz -C ref' "$url")
printf "$reply" WRONGSUMS > www/dl/version.php
read -r vsec vrss < <(measure "$zun" upgrade --yes)
printf "$reply" SHA256SUMS > www/dl/version.php
read -r usec urss < <(measure "$zun" upgrade --yes)
"$zun" upgrade --yes | tail -1

bytes=$(stat -c %s "$archive")
printf '\narchive: %s bytes, %s runs each (median)\n' "$bytes" "$runs"
printf '%-44s %9s %12s %8s\n' run seconds 'peak RSS' ratio
printf '%-44s %9s %9s KiB %8s\n' 'curl -o + sha256sum' "$rsec" "$rrss" 1.00
printf '%-44s %9s %9s KiB %8s\n' 'zun upgrade: download + verify (mismatch)' "$vsec" "$vrss" "$(ratio "$vsec" "$rsec")"
printf '%-44s %9s %9s KiB %8s\n' 'curl -o + sha256sum + tar -xzf' "$xsec" "$xrss" 1.00
printf '%-44s %9s %9s KiB %8s\n' 'zun upgrade --yes (whole)' "$usec" "$urss" "$(ratio "$usec" "$xsec")"
printf '%-44s %9s %9s %8s\n' '  against curl -o + sha256sum' '' '' "$(ratio "$usec" "$rsec")"
