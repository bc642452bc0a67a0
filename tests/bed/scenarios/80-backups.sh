# Backups for real: a PHP site with awkward names and links and a database with rows is
# archived by the panel, changed, restored and compared; a stopped MariaDB fails the backup
# cleanly; the daily run fires at its hour and keeps 3 automatic copies; copies go to
# Pure-FTPd (account locked in its home) and vsftpd (Debian's package, unpacked beside the
# installed Pure-FTPd: the two cannot be installed together; a local user free to leave its
# home), plain and with explicit TLS from a test authority, and come back from there.

bsite=bk-site.test
bdb=bkshop
bkDir=/var/backups/zenivolta

# bkSQL SQL: as MariaDB's root inside the bed; rows tab-separated.
bkSQL() { inbed mariadb -N -B -e "$1"; }

bkMariaDB() {
  inbed mariadb-admin ping >/dev/null 2>&1 && return 0
  inbed sh -c 'mkdir -p /run/mysqld && chown mysql:mysql /run/mysqld'
  inbed sh -c 'setsid mysqld_safe </dev/null >/dev/null 2>&1 &'
  local i
  for ((i = 0; i < 60; i++)); do
    inbed mariadb-admin ping >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  fail "MariaDB did not start"
}

# bkRows: the rows of the site's table, in order.
bkRows() { bkSQL "SELECT id, v FROM $bdb.t ORDER BY id"; }

bkSiteWithDB() {
  local job row
  job=$(apiok sites.start "{\"domain\":\"$bsite\",\"mode\":\"php\",\"php\":\"8.2\"}")
  waitjob "$(jq -r .job <<<"$job")" 120 >/dev/null
  row=$(apiok sites.list | jq -c --arg d "$bsite" '.[] | select(.site.domain == $d) | .site')
  keep bkUser "$(jq -r .user <<<"$row")"
  keep bkRoot "$(jq -r .root <<<"$row")"
  local root user
  root=$(jq -r .root <<<"$row") user=$(jq -r .user <<<"$row")
  # Dotfiles, names beginning with "-", a link inside the site, one to /etc/passwd, modes
  # other than the default, an empty folder and a non-ASCII name.
  inbed runuser -u "$user" -- sh -c 'set -e; cd "$1"
    printf "<?php echo \"site \", 6 * 7;\n" >index.php
    printf "Options -Indexes\n" >.htaccess
    printf "SECRET=1\n" >.env && chmod 0600 .env
    printf "dash\n" >./-rf
    printf "help\n" >./--help
    mkdir -p "sub dir/пусто" empty
    printf "юникод\n" >"sub dir/ü.txt"
    printf "#!/bin/sh\n" >run.sh && chmod 0750 run.sh
    ln -s index.php link
    ln -s .htaccess dotlink
    ln -s /etc/passwd passwd-link
    head -c 200000 /dev/urandom >blob.bin' _ "$root"
  apiok db.create "{\"name\":\"$bdb\",\"site\":\"$bsite\"}" >/dev/null
  bkSQL "CREATE TABLE $bdb.t (id INT PRIMARY KEY, v VARCHAR(50)) CHARACTER SET utf8mb4;
         INSERT INTO $bdb.t VALUES (1, 'один'), (2, 'it''s \\\\ \"q\"'), (3, NULL);"
  is "$(bkRows | wc -l)" 3 "rows in the new table"
}

# bkCreate KIND: a manual backup through the API, waited for; prints the new record.
bkCreate() {
  local before after i
  before=$(apiok backups.list | jq -c '[.rows[].id]')
  is "$(apiok backups.create "{\"site\":\"$bsite\",\"kind\":\"${1:-full}\"}")" '"started"' "create answer"
  for ((i = 0; i < 120; i++)); do
    after=$(apiok backups.list)
    [ "$(jq '.running | length' <<<"$after")" = 0 ] && break
    sleep 0.5
  done
  jq -c --argjson b "$before" '[.rows[] | select(.id as $i | $b | index($i) | not)] | .[0] // empty' <<<"$after"
}

bkMade() {
  local rec file
  rec=$(bkCreate full)
  [ -n "$rec" ] || fail "no new record: $(apiok backups.list)"
  is "$(jq -r '.check_err // ""' <<<"$rec")" "" "the copy's check"
  file=$(jq -r .file <<<"$rec")
  is "$(inbed stat -c %a "$file")" 600 "archive mode"
  is "$(inbed stat -c %s "$file")" "$(jq -r .size <<<"$rec")" "recorded size"
  is "$(inbed sha256sum "$file" | cut -d' ' -f1)" "$(jq -r .sha256 <<<"$rec")" "recorded SHA-256"
  inbed tar -tvzf "$file" >"$BED_WORK/bk-listing"
  # Columns: mode owner size date time name [-> target]
  local names
  names=$(awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$BED_WORK/bk-listing")
  is "$(grep -Ev '^(meta\.json|db/|db/'$bdb'\.sql|files/.*)$' <<<"$names" | wc -l)" 0 "members outside meta.json, db/, files/"
  for want in meta.json db/ "db/$bdb.sql" files/ files/.htaccess files/.env files/-rf files/--help \
    "files/link -> index.php" "files/dotlink -> .htaccess" "files/passwd-link -> /etc/passwd" \
    "files/sub dir/ü.txt"; do
    grep -qxF -- "$want" <<<"$names" || fail "not in the listing: $want"
  done
  grep -q "^-rw------- .* files/.env$" "$BED_WORK/bk-listing" || fail "mode of .env not stored"
  # The record's download, over the panel's HTTPS with the session.
  outside curl -sS -k --noproxy '*' --max-time 60 -b "$BED_WORK/cookies" -o "$BED_WORK/bk.tar.gz" \
    "$BED_PANEL/api/backups/download?id=$(jq -r .id <<<"$rec")"
  is "$(sha256sum "$BED_WORK/bk.tar.gz" | cut -d' ' -f1)" "$(jq -r .sha256 <<<"$rec")" "downloaded bytes"
  keep bkID "$(jq -r .id <<<"$rec")"
}

bkSnapshot() {
  inbed sh -c 'cd "$1" && find . -printf "%p %l %m %u\n" | LC_ALL=C sort' _ "$bkRoot"
}

bkRestored() {
  local before rows passwd
  before=$(bkSnapshot)
  rows=$(bkRows)
  passwd=$(inbed sha256sum /etc/passwd)
  inbed rm -rf /tmp/bk-orig
  inbed cp -a "$bkRoot" /tmp/bk-orig
  # Change files and rows.
  inbed runuser -u "$bkUser" -- sh -c 'set -e; cd "$1"
    printf "changed\n" >index.php; rm -f .htaccess dotlink ./-rf; rm -rf "sub dir"
    printf "new\n" >new.txt; chmod 0644 run.sh; ln -sfn /etc empty/etc-link' _ "$bkRoot"
  bkSQL "UPDATE $bdb.t SET v = 'changed'; DELETE FROM $bdb.t WHERE id = 3; INSERT INTO $bdb.t VALUES (9, 'new');"
  [ "$(bkRows)" != "$rows" ] || fail "rows did not change"
  apiok backups.restore "{\"id\":\"$bkID\"}" >/dev/null
  inbed diff -r --no-dereference /tmp/bk-orig "$bkRoot"
  is "$(bkSnapshot)" "$before" "names, link targets, modes, owners"
  is "$(bkRows)" "$rows" "rows after the restore"
  is "$(inbed stat -c %U:%G /etc/passwd)" root:root "owner of /etc/passwd"
  is "$(inbed sha256sum /etc/passwd)" "$passwd" "/etc/passwd"
  # The old tree is removed after the answer: nothing stays in the backup folder, nor beside
  # the site's root (the site's user removes its old files itself).
  eventually inbed sh -c "! ls -A $bkDir | grep -q '^\\.'"
  eventually inbed sh -c "! ls -A \"\$(dirname '$bkRoot')\" | grep -q '^\\.zv-'"
  # And the site serves the restored code.
  eventually bkServes "site 42"
}

# bkTables: one line per table of the site's two databases with its checksum, and the list of
# tables itself (a table the failed import added must be gone again).
bkTables() {
  bkSQL "SELECT table_schema, table_name FROM information_schema.tables
         WHERE table_schema IN ('$bdb', '${bdb}2') ORDER BY 1, 2"
  local t
  for t in $(bkSQL "SELECT CONCAT(table_schema, '.', table_name) FROM information_schema.tables
                    WHERE table_schema IN ('$bdb', '${bdb}2') ORDER BY 1"); do
    bkSQL "CHECKSUM TABLE $t EXTENDED"
  done
}

# A restore whose second import breaks half-way: the answer names the step, and the files
# (diff -r) and every table (a checksum each) are exactly as they were before the restore.
bkRestoreAllOrNothing() {
  apiok db.create "{\"name\":\"${bdb}2\",\"site\":\"$bsite\"}" >/dev/null
  bkSQL "CREATE TABLE ${bdb}2.u (id INT PRIMARY KEY, w TEXT); INSERT INTO ${bdb}2.u VALUES (1, 'x'), (2, 'y');"
  local rec file err
  rec=$(bkCreate full)
  [ -n "$rec" ] || fail "no new record"
  file=$(jq -r .file <<<"$rec")
  # The archive's second dump gets a new table, then a statement the server refuses.
  inbed sh -c 'set -e; rm -rf /tmp/bk-an; mkdir /tmp/bk-an; tar -xzf "$1" -C /tmp/bk-an
    printf "CREATE TABLE extra (a INT);\nINSERT INTO extra VALUES (1);\nDROP TABLE u;\nTHIS IS NOT SQL;\n" >>"/tmp/bk-an/db/$2.sql"
    tar -czf "$1" -C /tmp/bk-an meta.json db files' _ "$file" "${bdb}2"
  # Now differs from the archive in files and in both databases.
  inbed runuser -u "$bkUser" -- sh -c 'cd "$1" && printf "live\n" >index.php && printf "x\n" >after.txt' _ "$bkRoot"
  bkSQL "UPDATE $bdb.t SET v = 'live'; INSERT INTO $bdb.t VALUES (20, 'live'); INSERT INTO ${bdb}2.u VALUES (3, 'z');"
  inbed rm -rf /tmp/bk-live
  inbed cp -a "$bkRoot" /tmp/bk-live
  bkTables >"$BED_WORK/bk-tables-before"
  err=$(apierr backups.restore "{\"id\":\"$(jq -r .id <<<"$rec")\"}")
  has "$err" "«импорт базы ${bdb}2»" "the step named"
  has "$err" "файлы и базы сайта возвращены к прежнему состоянию" "the way back taken"
  inbed diff -r --no-dereference /tmp/bk-live "$bkRoot" || fail "files differ after the failed restore"
  bkTables >"$BED_WORK/bk-tables-after"
  diff -u "$BED_WORK/bk-tables-before" "$BED_WORK/bk-tables-after" || fail "tables differ after the failed restore"
  inbed sh -c "! ls -A \"\$(dirname '$bkRoot')\" | grep -q '^\\.zv-'" || fail "left beside the site"
}

bkServes() {
  local r
  r=$(outside curl -sS --noproxy '*' --max-time 10 --resolve "$bsite:80:127.0.0.1" "http://$bsite/") || return 1
  [ "$r" = "$1" ] || { echo "got «$r»"; return 1; }
}

bkDatabaseDown() {
  local n rec notices
  inbed mariadb-admin shutdown
  n=$(apiok backups.list | jq '.rows | length')
  rec=$(bkCreate full)
  is "$rec" "" "a record of the failed backup"
  is "$(apiok backups.list | jq '.rows | length')" "$n" "records"
  if inbed sh -c "ls -A $bkDir | grep -q '^\\.'"; then fail "work directory left: $(inbed ls -A $bkDir)"; fi
  notices=$(apiok notices.list)
  has "$(jq -r '.[].text' <<<"$notices")" "Резервная копия $bsite не создана: mysqldump $bdb: bash: exit status" "notice"
  bkMariaDB
}

# bkDailyRound HOUR: the panel restarted (the scheduler looks 20 s after its start) with the
# daily run set to HOUR; prints the number of automatic copies of the site after it looked.
bkAutos() { apiok backups.list | jq --arg d "$bsite" '[.rows[] | select(.site == $d and .auto)] | length'; }
bkManuals() { apiok backups.list | jq -c --arg d "$bsite" '[.rows[] | select(.site == $d and (.auto | not)) | .id]'; }
bkDailyRound() {
  apiok backups.settings "{\"daily\":true,\"keep\":3,\"hour\":$1}" >/dev/null
  stopPanel
  restartPanel
  . "$BED_WORK/kept"
}

bkNotAtOtherHours() {
  local h before
  h=$(inbed date +%-H)
  before=$(bkAutos)
  bkDailyRound $(((h + 1) % 24))
  sleep 30
  is "$(bkAutos)" "$before" "automatic copies at another hour"
}

bkAutoIDs() { apiok backups.list | jq -c --arg d "$bsite" '[.rows[] | select(.site == $d and .auto) | .id] | sort'; }
bkRetention() {
  local manual i h before j
  manual=$(bkManuals)
  [ "$manual" != "[]" ] || fail "no manual copy to keep"
  for i in 1 2 3 4; do
    # Never across the hour's end: the round would look at the next hour.
    while [ "$(inbed date +%-M)" -ge 59 ]; do sleep 5; done
    h=$(inbed date +%-H)
    before=$(bkAutoIDs)
    bkDailyRound "$h"
    # A round is over when a new automatic copy is there and the retention has run.
    for ((j = 0; j < 90; j++)); do
      if [ "$(bkAutoIDs | jq --argjson b "$before" '[.[] | select(. as $i | $b | index($i) | not)] | length')" = 1 ] &&
        [ "$(bkAutos)" -le 3 ]; then
        break
      fi
      sleep 1
    done
    echo "round $i: $(bkAutoIDs)"
  done
  is "$(bkAutos)" 3 "automatic copies kept"
  is "$(bkManuals)" "$manual" "manual copies"
  # Only the recorded archives are in the folder.
  is "$(inbed ls $bkDir | grep -c "^${bsite}_")" \
    "$(apiok backups.list | jq --arg d "$bsite" '[.rows[] | select(.site == $d and .local)] | length')" "archives on disk"
  apiok backups.settings '{"daily":false,"keep":3,"hour":3}' >/dev/null
}

# ---- FTP storage ----
bkPass="p\"as#s'w\\rd"  # quotes, a hash and a backslash: the credentials file must hold them

bkFTPSetup() {
  inbed sh -c 'set -e
    mkdir -p /tmp/bkca && cd /tmp/bkca
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bed test CA" -keyout ca.key -out ca.crt 2>/dev/null
    for n in srv.bed.test other.bed.test; do
      openssl req -newkey rsa:2048 -nodes -subj "/CN=$n" -keyout $n.key -out $n.csr 2>/dev/null
      printf "subjectAltName=DNS:%s\n" $n >$n.ext
      openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.crt 2>/dev/null
      cat $n.key $n.crt >$n.pem; chmod 600 $n.pem $n.key
    done
    cp ca.crt /usr/local/share/ca-certificates/bed-test-ca.crt
    update-ca-certificates >/dev/null 2>&1
    grep -q "other.bed.test" /etc/hosts || echo "127.0.0.1 other.bed.test" >>/etc/hosts'
  # The accounts: one locked into its home by Pure-FTPd, one free to leave it under vsftpd.
  local u
  for u in bkpure bkvs; do
    inbed sh -c 'id "$1" >/dev/null 2>&1 || useradd -m -s /bin/bash "$1"; printf "%s:%s\n" "$1" "$2" | chpasswd' _ "$u" "$bkPass"
  done
  # Pure-FTPd on 2121 (and 2123 with a certificate for another name), system accounts, TLS offered.
  local port cert
  for port in 2121 2123; do
    cert=/tmp/bkca/srv.bed.test.pem
    [ $port = 2123 ] && cert=/tmp/bkca/other.bed.test.pem
    inbed sh -c 'setsid /usr/sbin/pure-ftpd -S "127.0.0.1,$1" -l unix -E -H -j -A -Y 1 -2 "$2" \
      -p "$3:$(($3 + 19))" -P 127.0.0.1 </dev/null >/dev/null 2>&1 &' _ $port "$cert" $((port * 10))
  done
  # vsftpd as Debian ships it (unpacked), a local user outside any chroot, TLS offered.
  inbed sh -c 'set -e
    mkdir -p /run/vsftpd/empty
    cp /opt/vsftpd/etc/pam.d/vsftpd /etc/pam.d/vsftpd
    cat >/tmp/bkca/vsftpd.conf <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=2122
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
chroot_local_user=NO
pam_service_name=vsftpd
secure_chroot_dir=/run/vsftpd/empty
seccomp_sandbox=NO
pasv_min_port=21300
pasv_max_port=21320
ssl_enable=YES
ssl_ciphers=HIGH
allow_anon_ssl=NO
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=NO
xferlog_enable=YES
vsftpd_log_file=/tmp/bkca/vsftpd.log
log_ftp_protocol=YES
rsa_cert_file=/tmp/bkca/srv.bed.test.crt
rsa_private_key_file=/tmp/bkca/srv.bed.test.key
EOF
    setsid /opt/vsftpd/usr/sbin/vsftpd /tmp/bkca/vsftpd.conf </dev/null >/tmp/bkca/vsftpd.log 2>&1 &'
  for port in 2121 2122 2123; do
    eventually inbed bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
  done
  # Every curl the panel starts is recorded with its arguments.
  inbed sh -c 'cat >/usr/local/bin/curl <<"EOF"
#!/bin/sh
printf "%s\n" "$*" >>/tmp/bk-curl-args
exec /usr/bin/curl "$@"
EOF
chmod 755 /usr/local/bin/curl; : >/tmp/bk-curl-args'
}

# bkForm TARGET PORT USER TLS [HOST] [PASSWORD] [TEST]
bkForm() {
  jq -cn --arg t "$1" --argjson p "$2" --arg u "$3" --argjson tls "$4" --arg h "${5:-srv.bed.test}" \
    --arg pw "${6-$bkPass}" --argjson test "${7:-false}" \
    '{target: $t, test: $test, ftp: {host: $h, port: $p, user: $u, pass: $pw, dir: "/zv/backups/", tls: $tls}}'
}

# bkRemote PORT USER: the names in the remote folder, as an FTP client lists them (the bed's own
# curl, not the recorded one; Pure-FTPd also names "." and "..").
bkRemote() {
  inbed /usr/bin/curl -sS --max-time 30 --netrc-file /dev/stdin -l "ftp://127.0.0.1:$1/zv/backups/" \
    <<<"machine 127.0.0.1 login $2 password \"$(printf '%s' "$bkPass" | sed 's/[\\"]/\\&/g')\"" |
    { grep -vxE '\.{1,2}' || true; }
}

bkConnectionTests() {
  local srv port user tls
  for srv in "2121 bkpure" "2122 bkvs"; do
    read -r port user <<<"$srv"
    for tls in false true; do
      is "$(apiok backups.ftp.save "$(bkForm ftp $port $user $tls srv.bed.test "$bkPass" true)")" \
        '"Подключение работает"' "test of $user on $port, TLS $tls"
    done
  done
  is "$(inbed stat -c %F /home/bkpure/zv/backups)" directory "folder made in the locked-in home"
  is "$(inbed stat -c %F /home/bkvs/zv/backups)" directory "folder made relative to the login folder"
  local err
  err=$(apierr backups.ftp.save "$(bkForm ftp 2122 bkvs false srv.bed.test wrong true)")
  has "$err" "Не удалось подключиться к FTP: curl: exit status 67" "wrong password"
  err=$(apierr backups.ftp.save "$(bkForm ftp 2123 bkpure true srv.bed.test "$bkPass" true)")
  has "$err" "Не удалось подключиться к FTP: curl: exit status" "certificate for another name"
  # Nothing saved by tests or failures.
  is "$(apiok backups.ftp.get | jq -r .target)" local "target after tests"
}

# bkFTPCycle PORT USER TLS: target "ftp", a copy made, fetched back for a download and a
# restore, then deleted on the server.
bkFTPCycle() {
  local port=$1 user=$2 tls=$3 rec name got
  apiok backups.ftp.save "$(bkForm ftp $port $user $tls)" >/dev/null
  is "$(apiok backups.ftp.get | jq -r .ftp.pass)" "$(printf '%s' "$bkPass" | sed 's/./•/g')" "password masked"
  rec=$(bkCreate full)
  [ -n "$rec" ] || fail "no record"
  name=$(basename "$(jq -r .file <<<"$rec")")
  [ "$(jq -r .local <<<"$rec")" = false ] ||
    fail "the copy stayed local: $(apiok notices.list | jq -r '.[0].text'); $(inbed tail -n 5 /tmp/bkca/vsftpd.log)"
  is "$(jq -r .local <<<"$rec"):$(jq -r .remote <<<"$rec")" "false:/zv/backups/$name" "record"
  inbed test ! -e "$bkDir/$name" || fail "local file left with target ftp"
  is "$(bkRemote $port $user)" "$name" "remote listing"
  is "$(inbed stat -c %s "/home/$user/zv/backups/$name")" "$(jq -r .size <<<"$rec")" "remote size"
  outside curl -sS -k --noproxy '*' --max-time 60 -b "$BED_WORK/cookies" -o "$BED_WORK/bk-remote.tar.gz" \
    "$BED_PANEL/api/backups/download?id=$(jq -r .id <<<"$rec")"
  is "$(sha256sum "$BED_WORK/bk-remote.tar.gz" | cut -d' ' -f1)" "$(jq -r .sha256 <<<"$rec")" "downloaded from the server"
  inbed rm -rf /tmp/bk-orig
  inbed cp -a "$bkRoot" /tmp/bk-orig
  inbed runuser -u "$bkUser" -- sh -c 'printf "changed\n" >"$1/index.php"; rm -f "$1/.htaccess"' _ "$bkRoot"
  apiok backups.restore "{\"id\":\"$(jq -r .id <<<"$rec")\"}" >/dev/null
  inbed diff -r --no-dereference /tmp/bk-orig "$bkRoot"
  eventually inbed sh -c "! ls -A $bkDir | grep -q '^\\.'"
  apiok backups.delete "{\"id\":\"$(jq -r .id <<<"$rec")\"}" >/dev/null
  eventually bkRemoteEmpty $port $user
  is "$(bkRemote $port $user)" "" "remote listing after the deletion"
}
bkRemoteEmpty() { [ -z "$(bkRemote "$1" "$2")" ]; }

bkNoPasswordInArguments() {
  local args
  args=$(inbed cat /tmp/bk-curl-args)
  [ -n "$args" ] || fail "the panel ran no curl"
  has "$args" "--netrc-file" "credentials file"
  hasnt "$args" "w\\rd" "password in curl's arguments"
  hasnt "$args" "wrong" "the wrong password in curl's arguments"
  if inbed sh -c 'ls /tmp | grep -q zeni-netrc'; then fail "credentials file left in /tmp"; fi
  apiok backups.ftp.save '{"target":"local","ftp":{"host":"","port":0,"user":"","pass":"","dir":"","tls":false}}' >/dev/null
  inbed rm -f /usr/local/bin/curl
}

must "MariaDB for the site's database" bkMariaDB
step "PHP site with dotfiles, dash names, links and a database with rows" bkSiteWithDB
if [ "$BED_LAST_RC" = 0 ]; then
  step "backup made: listing, mode 0600, size and SHA-256 recorded, download" bkMade
  step "restore after changes: diff -r, find, rows, /etc/passwd untouched, site serves" bkRestored
  step "a restore whose second import fails: files and every table exactly as before" bkRestoreAllOrNothing
  step "MariaDB stopped: the dump's message, no record, no work directory, a notice" bkDatabaseDown
  step "daily run not started at another hour" bkNotAtOtherHours
  step "daily run at its hour four times: 3 automatic copies kept, manual ones untouched" bkRetention
  step "FTP servers: Pure-FTPd (locked in), vsftpd (local user), test CA" bkFTPSetup
  step "connection tests: plain and TLS on both, wrong password, certificate for another name" bkConnectionTests
  step "Pure-FTPd plain: to FTP only, download, restore, remote deletion" bkFTPCycle 2121 bkpure false
  step "Pure-FTPd TLS: to FTP only, download, restore, remote deletion" bkFTPCycle 2121 bkpure true
  step "vsftpd plain: to FTP only, download, restore, remote deletion" bkFTPCycle 2122 bkvs false
  step "vsftpd TLS: to FTP only, download, restore, remote deletion" bkFTPCycle 2122 bkvs true
  step "the password never on curl's command line, no credentials file left" bkNoPasswordInArguments
fi
