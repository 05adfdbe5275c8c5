#!/usr/bin/env bash
# Database backup speed and memory: `zun database backup` against the same
# dump tool piped into `gzip -6` (mysqldump for MariaDB, pg_dump for
# PostgreSQL), on databases of two sizes. Wall time and peak RSS come from
# /usr/bin/time -v; the peak RSS of a run counts the process and the dump
# tool it waited for. Run by hand as root after scripts/test-deps.sh; the
# script starts its own servers on loopback in private namespaces, and
# everything it made ends or is removed with it.
#   SIZES  table data per database in MiB (default "100 400")
#   RUNS   timed runs per case after one warm-up (default 3; the median is shown)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZUN_BENCH_INNER:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root (servers go in private namespaces)" >&2; exit 1; }
  id zuntest >/dev/null 2>&1 || { echo "the zuntest account is missing (scripts/test-deps.sh)" >&2; exit 1; }
  export ZUN_BENCH_INNER=1
  exec unshare --net --mount --pid --fork --kill-child --mount-proc \
    sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

zun=${ZUN_BIN:-$root/build/cmd/zun/zun}
[ -x "$zun" ] || bash "$root/scripts/build.sh" >/dev/null
sizes=${SIZES:-100 400}
runs=${RUNS:-3}
pgbin=/usr/lib/postgresql/15/bin

work=$(mktemp -d /tmp/zun-bench-db-XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ZUN_HOME=$work/zun ZUN_CONFIG_FILE=$work/home/.zun/config NO_COLOR=1
mkdir -p "$HOME" "$ZUN_HOME"/{domains,backups,configs,logs,ssl}
"$zun" domain add com-example >/dev/null

# ---- servers ----
my=(mariadb --no-defaults -uroot -S "$work/my/sock")
mkdir -p "$work/my"
tuning=(--innodb-buffer-pool-size=512M --innodb-log-file-size=256M --innodb-flush-log-at-trx-commit=0)
mariadb-install-db --no-defaults --datadir="$work/my/data" --user=root --auth-root-authentication-method=normal \
  --skip-test-db "${tuning[@]}" >/dev/null 2>&1
mariadbd --no-defaults --datadir="$work/my/data" --socket="$work/my/sock" --port=33061 --bind-address=127.0.0.1 \
  --skip-name-resolve --user=root --log-error="$work/my/error.log" "${tuning[@]}" </dev/null >/dev/null 2>&1 &
until "${my[@]}" -e 'SELECT 1' >/dev/null 2>&1; do sleep 0.1; done
"${my[@]}" -e "CREATE USER 'backup'@'%' IDENTIFIED BY 'pw'; GRANT ALL ON *.* TO 'backup'@'%'"

mkdir -p "$work/pg/run"
echo pw >"$work/pg/pw"
chown -R zuntest: "$work/pg"
runuser -u zuntest -- "$pgbin/initdb" -D "$work/pg/data" -U postgres --pwfile="$work/pg/pw" --auth-local=trust \
  --auth-host=scram-sha-256 --no-sync -E UTF8 --locale=C.UTF-8 >/dev/null
runuser -u zuntest -- "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w -o \
  "-p 54321 -k $work/pg/run -c listen_addresses=127.0.0.1 -c shared_buffers=512MB -c fsync=off" start >/dev/null
pg=("$pgbin/psql" -X -q -h "$work/pg/run" -p 54321 -U postgres -v ON_ERROR_STOP=1)

# ---- data: an orders table, about 180 bytes a row in the dump ----
for size in $sizes; do
  rows=$((size * 1024 * 1024 / 180))
  db=bench$size
  "${my[@]}" -e "CREATE DATABASE $db; CREATE TABLE $db.orders (id INT PRIMARY KEY, customer VARCHAR(64),
    email VARCHAR(128), amount DECIMAL(10,2), note TEXT, created DATETIME)"
  for ((start = 1; start <= rows; start += 500000)); do
    end=$((start + 499999 < rows ? start + 499999 : rows))
    "${my[@]}" --database="$db" -e "INSERT INTO orders SELECT seq, CONCAT('Customer ', seq % 9973),
      CONCAT('user', seq, '@example.com'), (seq % 100000) / 100,
      CONCAT_WS(' ', MD5(seq), 'lorem ipsum dolor sit amet', SHA1(seq)),
      '2024-01-01' + INTERVAL (seq % 86400) SECOND FROM seq_${start}_to_${end}"
  done
  "${pg[@]}" -c "CREATE DATABASE $db"
  "${pg[@]}" -d "$db" -c "CREATE TABLE orders (id int PRIMARY KEY, customer text, email text, amount numeric(10,2),
    note text, created timestamp);
    INSERT INTO orders SELECT i, 'Customer ' || (i % 9973), 'user' || i || '@example.com', (i % 100000) / 100.0,
      md5(i::text) || ' lorem ipsum dolor sit amet ' || md5((i * 7)::text) || substr(md5((i * 13)::text), 1, 8),
      timestamp '2024-01-01' + (i % 86400) * interval '1 second' FROM generate_series(1, $rows) i"
done

# ---- runs ----
# Prints "<seconds> <peak RSS KiB>" of one command.
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    cat "$work/stderr.txt" >&2
    exit 1
  }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
              /Maximum resident set size/ { r = $2 } END { printf "%.2f %d\n", s, r }' "$work/time.txt"
}

# Median wall time and highest peak RSS over the runs, after a warm-up.
series() {
  measure "$@" >/dev/null
  for ((i = 0; i < runs; i++)); do measure "$@"; done |
    sort -n | awk '{ t[NR] = $1; if ($2 > r) r = $2 } END { printf "%.2f %d\n", t[int((NR + 1) / 2)], r }'
}

printf '%-10s %6s %9s | %9s %10s | %9s %10s | %7s\n' engine MiB dump-MiB "zun s" "zun RSS" "pipe s" "pipe RSS" slower
for size in $sizes; do
  db=bench$size
  for engine in mariadb postgresql; do
    if [ "$engine" = mariadb ]; then
      printf 'DB_ENGINE=mariadb\nDB_PORT=33061\nDB_USER=backup\nDB_PASS=pw\nDB_NAME=%s\n' "$db" \
        >"$ZUN_HOME/configs/database/my$size.env"
      profile=my$size
      pipe="MYSQL_PWD=pw mysqldump -h 127.0.0.1 -P 33061 -u backup --default-character-set=utf8mb4 \
--single-transaction --routines --triggers -- $db | gzip -6 > $work/pipe.sql.gz"
    else
      printf 'DB_ENGINE=postgresql\nDB_PORT=54321\nDB_PASS=pw\nDB_NAME=%s\n' "$db" \
        >"$ZUN_HOME/configs/database/pg$size.env"
      profile=pg$size
      pipe="PGPASSWORD=pw PGSSLMODE=prefer pg_dump -h 127.0.0.1 -p 54321 -U postgres -d $db --no-owner \
--no-privileges | gzip -6 > $work/pipe.sql.gz"
    fi
    read -r zs zr < <(series "$zun" database backup "com-example/$profile")
    read -r ps pr < <(series sh -c "$pipe")
    dump=$(gzip -dc "$work/pipe.sql.gz" | wc -c)
    printf '%-10s %6s %9d | %9s %9sK | %9s %9sK | %6s%%\n' "$engine" "$size" $((dump / 1024 / 1024)) \
      "$zs" "$zr" "$ps" "$pr" "$(awk -v a="$zs" -v b="$ps" 'BEGIN { printf "%+.1f", (a / b - 1) * 100 }')"
    rm -rf "$ZUN_HOME/backups/com-example/database/$profile"
  done
done
