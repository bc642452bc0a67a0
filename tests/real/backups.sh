#!/usr/bin/env bash
# Backups made and restored for real by the panel's code (zv-real-backups) with Debian's tar,
# inside a scratch root: a site with dotfiles, names beginning with "-", links inside the site
# and one to /etc/passwd comes back byte for byte with its modes, owners and link targets; a
# file growing while it is archived still gives a copy; a full disk (a 1 MiB tmpfs) records
# nothing, leaves nothing behind and deletes no older copy; the daily run keeps 3 automatic
# copies and every manual one; a database with rows comes back from its dump through a private
# MariaDB, a dump that tries to run a shell command runs none, and a stopped server fails the
# backup without a record. Touches the host only through one throwaway system user.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
drv="$(dirname "$ZV_BINARY")/zv-real-backups"
[ -x "$drv" ] || { echo "FAIL zv-real-backups not built next to $ZV_BINARY"; exit 1; }
command -v jq >/dev/null || apt-get install -y -q --no-install-recommends jq >/dev/null
. "$(dirname "$0")/lib/mariadb.sh"

T=$(mktemp -d /tmp/zv-real-backups.XXXXXX)
ROOT=$T/root
H=$T/home
U=zvb$(printf '%04x' $((RANDOM % 65536)))
SITE=/var/www/$U/data/www/b.test
S=$ROOT$SITE
BK=$ROOT/var/backups/zenivolta
fails=0
MOUNTED=0
WRITER=

cleanup() {
  stop_mariadb
  [ -n "$WRITER" ] && kill "$WRITER" 2>/dev/null
  [ $MOUNTED = 1 ] && umount "$BK" 2>/dev/null
  id "$U" >/dev/null 2>&1 && userdel "$U" >/dev/null 2>&1
  getent group "$U" >/dev/null && groupdel "$U" >/dev/null 2>&1
  rm -rf "$T"
}
trap cleanup EXIT

. "$(dirname "$0")/lib/check.sh"

useradd -r -M -s /usr/sbin/nologin -U "$U"
mkdir -p "$S" "$H/etc" "$H/var"
# The site's user reads and writes its own tree itself: the way there must be open to it, and
# its home is its own, as the panel makes it.
chmod 755 "$T"

DBS=null
write_state() {  # keep; the records made so far stay
  local kept=null
  [ -s "$H/etc/state.json" ] && kept=$(jq -c '.backups' "$H/etc/state.json")
  cat >"$H/etc/state.json" <<JSON
{"sites": [{"domain": "b.test", "user": "$U", "root": "$SITE"}],
 "dbs": $DBS,
 "backups": $kept,
 "settings": {"backup_keep": $1, "backup_daily": true}}
JSON
}
write_state 7

# The site: dotfiles, "-" names, blanks and non-ASCII names, links inside and out, a hard link,
# modes other than the default, an empty directory.
cd "$S" || exit 1
printf '<?php echo "hi";\n' >index.php
printf 'Options -Indexes\n' >.htaccess
printf 'dash\n' >./-rf
printf 'blank\n' >"./a file"
mkdir -p "sub dir/пусто" empty .well-known
printf 'юникод\n' >"sub dir/ü.txt"
printf 'secret\n' >config.php && chmod 0640 config.php
printf '#!/bin/sh\n' >run.sh && chmod 0755 run.sh
ln -s index.php link
ln -s .htaccess dotlink
ln -s "sub dir/ü.txt" deeplink
ln -s /etc/passwd passwd-link
ln index.php hard.php
head -c 300000 /dev/urandom >blob.bin
chown -R -h "$U:$U" "$ROOT/var/www/$U"
cd / || exit 1
snapshot() { (cd "$1" && find . -printf '%p|%l|%m|%u|%g|%s\n' | sort); }
snapshot "$S" >"$T/before.txt"
cp -a "$S" "$T/orig"
passwd_sum=$(sha256sum /etc/passwd)
passwd_owner=$(stat -c %U:%G /etc/passwd)

# ---- a full copy ----
rec=$("$drv" "$ROOT" "$H" make b.test full) || bad "make full: $rec"
id1=$(jq -r .id <<<"$rec")
file1=$ROOT$(jq -r .file <<<"$rec")
check "archive recorded with its size and mode 0600" \
  test "$(stat -c %a "$file1")" = 600 -a "$(stat -c %s "$file1")" = "$(jq -r .size <<<"$rec")"
sum1=$(sha256sum "$file1" | cut -d' ' -f1)
check "archive proved readable and its SHA-256 recorded" \
  test -n "$sum1" -a "$(jq -r '.check_err // ""' <<<"$rec")" = "" -a "$(jq -r .sha256 <<<"$rec")" = "$sum1"
tar -tvzf "$file1" >"$T/listing.txt"
check "members: meta.json, db/, files/ only" \
  bash -c "awk '{print \$6}' '$T/listing.txt' | grep -Ev '^(meta\\.json|db/|files/.*)\$' | wc -l | grep -qx 0"
check "link targets stored as they are" \
  bash -c "grep -q 'files/link -> index.php\$' '$T/listing.txt' && grep -q 'files/dotlink -> .htaccess\$' '$T/listing.txt' && grep -q 'files/passwd-link -> /etc/passwd\$' '$T/listing.txt'"
check "dotfiles and dash names stored under files/" \
  bash -c "grep -q ' files/.htaccess\$' '$T/listing.txt' && grep -q ' files/-rf\$' '$T/listing.txt'"
check "meta.json describes the site" \
  bash -c "tar -xzOf '$file1' meta.json | jq -e '.site.domain == \"b.test\" and .kind == \"full\" and .dbs == null' >/dev/null"
check "no work directory left" bash -c "! ls -A '$BK' | grep -q '^\\.'"

# ---- the site's files are read by the site's user, never by root ----
printf 'root only\n' >"$S/root-secret" && chmod 0600 "$S/root-secret"
out=$("$drv" "$ROOT" "$H" make b.test files 2>&1)
check "a root-only file inside the site stops the copy instead of landing in it ($out)" \
  bash -c "[[ \"\$1\" == *'root-secret: Cannot open: Permission denied'* ]] && [ \"\$(ls '$BK' | wc -l)\" = 1 ]" _ "$out"
rm -f "$S/root-secret"
# A site root swapped for a link to a folder only root may read (the panel's own state here).
mkdir -p "$T/rootonly" && printf 'secret\n' >"$T/rootonly/state.json" && chmod 0700 "$T/rootonly"
mv "$S" "$S.real"
ln -s "$T/rootonly" "$S"
out=$("$drv" "$ROOT" "$H" make b.test full 2>&1)
check "a site root that is a link is refused ($out)" \
  bash -c "[[ \"\$1\" == 'Корень сайта $SITE — символическая ссылка'* ]] && [ \"\$(ls '$BK' | wc -l)\" = 1 ]" _ "$out"
rm "$S"
mv "$ROOT/var/www/$U/data/www" "$ROOT/var/www/$U/data/www.real"
ln -s "$T" "$ROOT/var/www/$U/data/www"
ln -s rootonly "$T/b.test"
out=$("$drv" "$ROOT" "$H" make b.test full 2>&1)
check "a site root behind a linked folder is refused ($out)" \
  bash -c "[[ \"\$1\" == *'путь к нему идёт через ссылку'* ]] && [ \"\$(ls '$BK' | wc -l)\" = 1 ]" _ "$out"
rm "$ROOT/var/www/$U/data/www" "$T/b.test"
mv "$ROOT/var/www/$U/data/www.real" "$ROOT/var/www/$U/data/www"
mv "$S.real" "$S"

# ---- change everything, then restore ----
printf 'changed\n' >"$S/index.php"
rm -f "$S/.htaccess" "$S/dotlink"
printf 'new\n' >"$S/new.txt"
chmod 0600 "$S/run.sh"
rm -rf "$S/sub dir"
ln -sfn /etc "$S/empty/etc-link"
out=$("$drv" "$ROOT" "$H" restore "$id1" 2>&1) || bad "restore: $out"
snapshot "$S" >"$T/after.txt"
check "restored tree identical: names, link targets, modes, owners, sizes" diff -u "$T/before.txt" "$T/after.txt"
check "restored bytes identical" diff -r --no-dereference "$T/orig" "$S"
check "hard link restored as one file" test "$(stat -c %i "$S/index.php")" = "$(stat -c %i "$S/hard.php")"
check "/etc/passwd untouched by the restore" \
  test "$(sha256sum /etc/passwd)" = "$passwd_sum" -a "$(stat -c %U:%G /etc/passwd)" = "$passwd_owner"
check "the old files are gone, nothing left in the backup folder" bash -c "! ls -A '$BK' | grep -q '^\\.'"

# ---- a hostile archive in place of a copy: nothing escapes, nothing is touched ----
mkdir -p "$T/evil/files"
ln -s /tmp "$T/evil/files/x"
printf '{}' >"$T/evil/meta.json"
tar -czf "$T/evil.tar.gz" -C "$T/evil" meta.json files --transform 's,^files/x$,files/../../escape,'
cp "$file1" "$T/good.tar.gz"
cp "$T/evil.tar.gz" "$file1"
untouched() { diff -r --no-dereference "$T/orig" "$S" >/dev/null; }
refused() { [[ $out == *"$1"* ]] && untouched; }
out=$("$drv" "$ROOT" "$H" restore "$id1" 2>&1)
check "an archive with a climbing member is refused: $out" \
  refused "Архив копии повреждён или чужой: files/../../escape"
check "nothing escaped the work directory" test ! -e "$ROOT/var/www/escape" -a ! -e "$ROOT/var/backups/escape"
head -c $(($(stat -c %s "$T/good.tar.gz") / 2)) "$T/good.tar.gz" >"$file1"
out=$("$drv" "$ROOT" "$H" restore "$id1" 2>&1)
check "a truncated archive is refused before the site is touched: $out" refused "Архив копии не читается"
# A device node in a copy would hand the site's user the disk behind it.
mkdir -p "$T/devarc/files"
printf '{}' >"$T/devarc/meta.json"
if mknod "$T/devarc/files/disk" b 7 0 2>/dev/null; then
  tar -czf "$file1" -C "$T/devarc" meta.json files
  out=$("$drv" "$ROOT" "$H" restore "$id1" 2>&1)
  check "an archive with a device node is refused: $out" \
    refused "Архив копии повреждён или чужой: files/disk — файл устройства"
  check "no device node reached the site or stayed behind" \
    bash -c "[ -z \"\$(find '$ROOT' -type b)\" ]"
else
  echo "skip device node: mknod not allowed here"
fi
"$drv" "$ROOT" "$H" delete "$id1" >/dev/null

# ---- a file growing while tar reads it ----
mkdir -p "$T/bin"
cat >"$T/bin/tar" <<SH
#!/bin/sh
/usr/bin/tar "\$@"; rc=\$?; echo \$rc >>"$T/tar-rc"; exit \$rc
SH
chmod 755 "$T/bin/tar"
touch "$T/tar-rc" && chmod 666 "$T/tar-rc"  # the site user's tar reports too
head -c 40000000 /dev/urandom >"$S/growing.log"
(while :; do head -c 4096 /dev/urandom >>"$S/growing.log"; done) &
WRITER=$!
rec=$(PATH="$T/bin:$PATH" "$drv" "$ROOT" "$H" make b.test files) 
rc=$?
kill "$WRITER"; wait "$WRITER" 2>/dev/null; WRITER=
check "tar exited 1 (file changed) and the copy was still made" \
  bash -c "grep -qx 1 '$T/tar-rc' && [ $rc = 0 ] && [ -f '$ROOT'\$(jq -r .file <<<'$rec') ]"
"$drv" "$ROOT" "$H" delete "$(jq -r .id <<<"$rec")" >/dev/null
rm -f "$S/growing.log"

# ---- retention: keep 3 of the daily copies, every manual one stays ----
write_state 3
"$drv" "$ROOT" "$H" make b.test db >/dev/null || bad "manual copy"
for i in 1 2 3 4; do "$drv" "$ROOT" "$H" auto || bad "daily run $i"; done
list=$("$drv" "$ROOT" "$H" list)
check "3 automatic copies and the manual one remain" \
  test "$(jq '[.[] | select(.auto)] | length' <<<"$list"):$(jq '[.[] | select(.auto | not)] | length' <<<"$list")" = 3:1
check "their files are exactly the recorded ones" \
  test "$(ls "$BK" | sort)" = "$(jq -r '.[].file' <<<"$list" | xargs -n1 basename | sort)"

# ---- a full disk: nothing recorded, nothing left, no older copy deleted ----
before=$(ls "$BK" | sort)
mkdir -p "$T/saved" && cp -a "$BK/." "$T/saved/"
if mount -t tmpfs -o size=1m,mode=0700 tmpfs "$BK"; then
  MOUNTED=1
  head -c 3000000 /dev/urandom >"$S/big.bin"
  out=$("$drv" "$ROOT" "$H" auto 2>&1)
  list2=$("$drv" "$ROOT" "$H" list)
  check "full disk: no record made" test "$(jq length <<<"$list2")" = "$(jq length <<<"$list")"
  check "full disk: no partial archive or work directory left" test -z "$(ls -A "$BK")"
  check "full disk: the failure is a notice" \
    bash -c "jq -e '.notices[-1].text | startswith(\"Резервная копия b.test не создана: сжатие архива: exit status 91\")' '$H/etc/state.json' >/dev/null"
  umount "$BK"; MOUNTED=0
  check "full disk: older copies all still there" test "$(ls "$BK" | sort)" = "$before"
  rm -f "$S/big.bin"
else
  echo "skip full disk: tmpfs cannot be mounted here"
fi

# ---- the site's database: dumped, restored, and nothing but SQL taken from a dump ----
{ start_mariadb "$T/db" && DB_UP=1; } || DB_UP=0
if [ $DB_UP = 1 ]; then
  sql() { mariadb -N -B -e "$1" 2>&1; }
  sql "CREATE DATABASE bshop CHARACTER SET utf8mb4; CREATE TABLE bshop.t (id INT PRIMARY KEY, v VARCHAR(50)) CHARACTER SET utf8mb4;
       INSERT INTO bshop.t VALUES (1, 'один'), (2, 'it''s \\ \"q\"'), (3, NULL);"
  rows_before=$(sql "SELECT * FROM bshop.t ORDER BY id")
  DBS='[{"name": "bshop", "user": "bshop", "site": "b.test", "server": ""}]'
  write_state 7
  rec=$("$drv" "$ROOT" "$H" make b.test full) || bad "make with a database: $rec"
  dbid=$(jq -r .id <<<"$rec")
  dbfile=$ROOT$(jq -r .file <<<"$rec")
  check "the dump is in the archive, complete, and the copy proved readable" \
    bash -c "tar -xzOf '$dbfile' db/bshop.sql | tail -n 1 | grep -q '^-- Dump completed' && [ -z \"\$(jq -r '.check_err // \"\"' <<<'$rec')\" ]"
  check "meta.json names the database and its server" \
    bash -c "tar -xzOf '$dbfile' meta.json | jq -e '.dbs == [\"bshop\"] and .db_servers == {\"bshop\": \"\"}' >/dev/null"
  sql "UPDATE bshop.t SET v = 'changed'; DELETE FROM bshop.t WHERE id = 3; INSERT INTO bshop.t VALUES (9, 'new');"
  out=$("$drv" "$ROOT" "$H" restore "$dbid" 2>&1) || bad "restore with a database: $out"
  check "rows restored identical" test "$(sql "SELECT * FROM bshop.t ORDER BY id")" = "$rows_before"

  # All or nothing: the archive's second dump breaks half-way through its import. The files,
  # the first database (already imported) and the second come back exactly as they were.
  sql "CREATE DATABASE bshop2 CHARACTER SET utf8mb4; CREATE TABLE bshop2.u (id INT PRIMARY KEY, w TEXT);
       INSERT INTO bshop2.u VALUES (1, 'x'), (2, 'y');"
  DBS='[{"name": "bshop", "user": "bshop", "site": "b.test", "server": ""},
        {"name": "bshop2", "user": "bshop2", "site": "b.test", "server": ""},
        {"name": "bother", "user": "bother", "site": "other.test", "server": ""}]'
  write_state 7
  rec=$("$drv" "$ROOT" "$H" make b.test full) || bad "make with two databases: $rec"
  anid=$(jq -r .id <<<"$rec")
  anfile=$ROOT$(jq -r .file <<<"$rec")
  rm -rf "$T/an" && mkdir -p "$T/an" && tar -xzf "$anfile" -C "$T/an"
  # The second dump: a new table, rows, then a statement the server refuses.
  printf 'CREATE TABLE extra (a INT);\nINSERT INTO extra VALUES (1);\nDROP TABLE u;\nTHIS IS NOT SQL;\n' >>"$T/an/db/bshop2.sql"
  # A dump of a database that belongs to another site rides along: it is never imported.
  sql "CREATE DATABASE bother; CREATE TABLE bother.o (a INT); INSERT INTO bother.o VALUES (7);"
  printf 'DROP TABLE IF EXISTS o;\n' >"$T/an/db/bother.sql"
  tar -czf "$anfile" -C "$T/an" meta.json db files
  # What is there now differs from the archive in files and in both databases.
  printf 'live\n' >"$S/index.php"
  printf 'after the copy\n' >"$S/after.txt"
  sql "UPDATE bshop.t SET v = 'live'; INSERT INTO bshop.t VALUES (20, 'live'); INSERT INTO bshop2.u VALUES (3, 'z');"
  sums() { for t in bshop.t bshop2.u bother.o; do sql "CHECKSUM TABLE $t"; done; sql "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema IN ('bshop','bshop2','bother') ORDER BY 1, 2"; }
  sums >"$T/sums-before"
  rm -rf "$T/live" && cp -a "$S" "$T/live"
  out=$("$drv" "$ROOT" "$H" restore "$anid" 2>&1)
  check "the failed import names its step ($out)" \
    bash -c "[[ \"\$1\" == *'«импорт базы bshop2»'*'файлы и базы сайта возвращены к прежнему состоянию'* ]]" _ "$out"
  check "after the failed restore the files are exactly as before" diff -r --no-dereference "$T/live" "$S"
  sums >"$T/sums-after"
  check "after the failed restore every table is exactly as before" diff -u "$T/sums-before" "$T/sums-after"
  check "nothing left beside the site" test -z "$(ls -A "$(dirname "$S")" | grep -v '^b.test$')"
  check "another site's database was not imported" test "$(sql 'SELECT a FROM bother.o')" = 7

  # A copy whose dump asks the client to run a shell command on this machine.
  mkdir -p "$T/hostile/db" "$T/hostile/files"
  printf '{}' >"$T/hostile/meta.json"
  printf 'CREATE TABLE IF NOT EXISTS t2 (a INT);\n\\! touch %s/pwned\nsystem touch %s/pwned2\n' "$T" "$T" >"$T/hostile/db/bshop.sql"
  tar -czf "$dbfile" -C "$T/hostile" meta.json db files
  out=$("$drv" "$ROOT" "$H" restore "$dbid" 2>&1)
  check "no shell command ran from the dump ($out)" test ! -e "$T/pwned" -a ! -e "$T/pwned2"

  stop_mariadb
  n=$("$drv" "$ROOT" "$H" list | jq length)
  out=$("$drv" "$ROOT" "$H" make b.test full 2>&1)
  check "server stopped: the dump's failure is the answer ($out)" bash -c "[[ \"\$1\" == 'mysqldump bshop: bash: exit status'* ]]" _ "$out"
  check "server stopped: no record, no work directory" \
    bash -c "[ \"\$(\"$drv\" '$ROOT' '$H' list | jq length)\" = $n ] && ! ls -A '$BK' | grep -q '^\.'"
else
  bad "MariaDB did not start"
fi

echo "backups real checks: $fails failed"
[ $fails = 0 ]
