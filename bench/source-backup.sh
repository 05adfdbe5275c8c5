#!/usr/bin/env bash
# Throughput and peak memory of `zun source backup` (which reads its archive
# back as it writes it) against `zip -r -6 -q` alone and against `zip -r -6
# -q` followed by `unzip -t`, the same work done in two passes, on two
# trees: 200,000 small files in 200 folders, and one 5 GiB sparse file (an
# entry past 4 GiB, so Zip64). Each archive of zun is then checked by
# `unzip -t` and python's zipfile. Run by hand; needs about 1 GiB of disk.
#   FILES=200000 SPARSE=5G bash bench/source-backup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
for tool in zip unzip python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/test-deps.sh installs it)" >&2; exit 1; }
done
files=${FILES:-200000}
sparse=${SPARSE:-5G}

work=$(mktemp -d "${BENCH_DIR:-/tmp}/zun-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ZUN_HOME=$work/zun ZUN_CONFIG_FILE=$work/home/.zun/config TMPDIR=$work/tmp NO_COLOR=1
mkdir -p "$HOME" "$TMPDIR" "$ZUN_HOME"/{domains,backups,configs,logs,ssl}
"$zun" domain add com-example >/dev/null
domain=$ZUN_HOME/domains/com-example

echo "Making $files small files and a $sparse sparse file..."
python3 - "$domain/small" "$files" <<'EOF'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
random.seed(1)
words = [bytes(random.choices(b"abcdefghijklmnopqrstuvwxyz", k=random.randint(2, 9))) for _ in range(2000)]
per = 1000
for i in range(total):
    d = os.path.join(root, "d%04d" % (i // per))
    if i % per == 0:
        os.makedirs(d)
    with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
        f.write(b" ".join(random.choices(words, k=random.randint(20, 400))) + b"\n")
EOF
mkdir -p "$domain/sparse"
truncate -s "$sparse" "$domain/sparse/disk.img"

# Runs the command and prints "<seconds> <peak RSS in KiB>".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >/dev/null
  cat "$work/time.out"
}

check() {
  unzip -t -qq "$1"
  python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print(len(z.infolist()))' "$1"
}

printf '\n%-8s %-14s %10s %10s %12s %14s\n' tree program seconds 'MB/s' 'peak RSS' 'archive bytes'
for tree in small sparse; do
  bytes=$(du -s --apparent-size --block-size=1 "$domain/$tree" | cut -f1)
  sync
  read -r zsec zrss < <(cd "$domain" && measure zip -r -6 -q "$work/zip-$tree.zip" "$tree")
  sync
  read -r tsec trss < <(cd "$domain" && measure sh -c 'zip -r -6 -q "$1" "$2" && unzip -t -qq "$1"' sh \
    "$work/zip2-$tree.zip" "$tree")
  sync
  read -r usec urss < <(measure "$zun" source backup "com-example/$tree")
  archive=$(ls "$ZUN_HOME/backups/com-example/source/"*"_${tree}_"*.zip)
  for row in "zip $zsec $zrss $work/zip-$tree.zip" "zip+unzip-t $tsec $trss $work/zip2-$tree.zip" \
    "zun $usec $urss $archive"; do
    set -- $row
    printf '%-8s %-14s %10s %10.0f %9d KiB %14d\n' "$tree" "$1" "$2" "$(awk -v b="$bytes" -v s="$2" 'BEGIN { print b / s / 1000000 }')" "$3" \
      "$(stat -c %s "$4")"
  done
  entries=$(check "$archive")
  echo "         zun archive: $entries entries, unzip -t and python zipfile pass"
done
