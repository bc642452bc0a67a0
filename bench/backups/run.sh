#!/usr/bin/env bash
# Backup benchmark, each figure beside the plain tools on the same data in the same run:
#  1. a full backup of a site (SIZE_MB in FILES files, half text, half random) with a database
#     of DB_MB through zv-real-backups, against `mysqldump` then `tar czf` of the same tree;
#  2. its restore, against `tar xzf` then the import with `mysql`.
# The panel's figure includes what the tools alone do not: proving the archive readable (a
# listing pass) and its SHA-256; on restore, giving the tree to the site's user and removing
# the old files (after the restore has answered: both times are printed, the figure holds
# both). With pigz installed the panel compresses on every core.
# Also prints the panel's peak resident memory for both (archives stream; nothing is read whole).
# Builds nothing: BUILD (default build/ of the repository) must hold zv-real-backups.
# Defaults are a quarter of the full case (SIZE_MB=1024 FILES=20000 DB_MB=100).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
drv="$build/zv-real-backups"
[ -x "$drv" ] || { echo "bench/backups: $drv not built (ninja -C $build zv-real-backups)" >&2; exit 1; }
size_mb="${SIZE_MB:-256}"
files="${FILES:-5000}"
db_mb="${DB_MB:-25}"
command -v jq >/dev/null || apt-get install -y -q --no-install-recommends jq >/dev/null
command -v /usr/bin/time >/dev/null || apt-get install -y -q --no-install-recommends time >/dev/null
. "$root/tests/real/lib/mariadb.sh"

T=$(mktemp -d /tmp/zv-bench-backups.XXXXXX)
U=zvbb$(printf '%04x' $((RANDOM % 65536)))
cleanup() {
  stop_mariadb
  id "$U" >/dev/null 2>&1 && userdel "$U" >/dev/null 2>&1
  getent group "$U" >/dev/null && groupdel "$U" >/dev/null 2>&1
  rm -rf "$T"
}
trap cleanup EXIT
useradd -r -M -s /usr/sbin/nologin -U "$U"

SITE=/var/www/$U/site
S=$T/root$SITE
H=$T/home
mkdir -p "$S" "$H/etc" "$H/var"
per=$((size_mb * 1048576 / files))
echo "site: $size_mb MiB in $files files ($per bytes each), database: $db_mb MiB"
half=$((size_mb * 1048576 / 2))
mkdir -p "$S/bin" "$S/txt"
head -c "$half" /dev/urandom | split -b "$per" -a 5 - "$S/bin/f"
yes "a line of a text file of the site" | head -c "$half" | split -b "$per" -a 5 - "$S/txt/f"
chown -R "$U:$U" "$S"

start_mariadb "$T/db" >/dev/null || exit 1
mariadb -e "CREATE DATABASE bench; CREATE TABLE bench.t (id INT PRIMARY KEY AUTO_INCREMENT, v TEXT);"
rows=$((db_mb * 1024 / 2))  # 2 KiB a row
mariadb -e "SET SESSION max_recursive_iterations = $rows; INSERT INTO bench.t (v)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  SELECT CONCAT(SHA2(i, 256), REPEAT(MD5(i), 60)) FROM n;"
cat >"$H/etc/state.json" <<JSON
{"sites": [{"domain": "bench.test", "user": "$U", "root": "$SITE"}],
 "dbs": [{"name": "bench", "user": "bench", "site": "bench.test"}]}
JSON
sync

# Each run starts with the previous one's writes on disk, so that none pays for another.
secs() { local s e; sync; s=$(date +%s.%N); "$@" >/dev/null 2>"$T/last.err" || cat "$T/last.err" >&2; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN{printf "%.2f", e-s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
rss() { awk '/Maximum resident/ {print $6}' "$1"; }

ref_make() { mysqldump --single-transaction --quick bench >"$T/ref.sql" && tar -czf "$T/ref.tar.gz" -C "$S" .; }
ref_restore() { mkdir -p "$T/x" && tar -xzf "$T/ref.tar.gz" -C "$T/x" && mariadb bench <"$T/ref.sql"; }
panel_make() { /usr/bin/time -v -o "$T/make.time" "$drv" "$T/root" "$H" make bench.test full >"$T/rec.json"; }
panel_restore() { /usr/bin/time -v -o "$T/restore.time" "$drv" "$T/root" "$H" restore "$(jq -r .id "$T/rec.json")" >"$T/restore.json"; }

r1=$(secs ref_make)
p1=$(secs panel_make)
r2=$(secs ref_restore)
p2=$(secs panel_restore)
pigz=no; command -v pigz >/dev/null && pigz=yes
echo "pigz installed: $pigz"
echo "backup:  panel ${p1}s, mysqldump + tar czf ${r1}s, panel/reference $(ratio "$p1" "$r1") (speed-up $(ratio "$r1" "$p1")x), peak RSS $(rss "$T/make.time") KiB"
a2=$(jq -r .restore_s "$T/restore.json")
echo "restore: panel ${p2}s, tar xzf + mysql ${r2}s, panel/reference $(ratio "$p2" "$r2") (speed-up $(ratio "$r2" "$p2")x), peak RSS $(rss "$T/restore.time") KiB"
echo "         of which answered after ${a2}s (panel/reference $(ratio "$a2" "$r2")), the old files removed $(jq -r .old_files_removed_s "$T/restore.json")s later"
echo "archive: $(stat -c %s "$T/root$(jq -r .file "$T/rec.json")") bytes, reference $(stat -c %s "$T/ref.tar.gz") bytes; check: $(jq -r '.check_err // "passed"' "$T/rec.json")"
