#!/usr/bin/env bash
# Backup storage on a real FTP server: Debian's pure-ftpd on loopback with a system account,
# once in plain FTP with the account free to leave its home (so a name relative to the login
# directory matters) and once with explicit TLS under a certificate from a test authority and
# the account locked into its home. The panel's code
# (zv-real-backups) tests the connection, moves an archive there, restores from the remote
# copy, deletes it, and is refused with a wrong password or a certificate for another name.
# curl runs behind a recording wrapper: the password never appears in its arguments.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
drv="$(dirname "$ZV_BINARY")/zv-real-backups"
[ -x "$drv" ] || { echo "FAIL zv-real-backups not built next to $ZV_BINARY"; exit 1; }
for p in pure-ftpd:pure-ftpd jq:jq openssl:openssl curl:curl; do
  command -v "${p%%:*}" >/dev/null || [ -x "/usr/sbin/${p%%:*}" ] ||
    apt-get install -y -q --no-install-recommends "${p#*:}" >/dev/null
done

T=$(mktemp -d /tmp/zv-real-bkftp.XXXXXX)
chmod 755 "$T"
ROOT=$T/root
H=$T/home
sfx=$(printf '%04x' $((RANDOM % 65536)))
FU=zvf$sfx   # the FTP account
SU=zvs$sfx   # the site owner
PASS='pa"ss\wo#rd'
SITE=/var/www/$SU/b.test
S=$ROOT$SITE
BK=$ROOT/var/backups/zenivolta
FTPHOME=$T/ftphome
fails=0
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for u in $FU $SU; do
    id "$u" >/dev/null 2>&1 && userdel "$u" >/dev/null 2>&1
    getent group "$u" >/dev/null && groupdel "$u" >/dev/null 2>&1
  done
  rm -rf "$T"
}
trap cleanup EXIT

. "$(dirname "$0")/lib/check.sh"

useradd -r -M -s /usr/sbin/nologin -U "$SU"
useradd -m -d "$FTPHOME" -s /bin/bash -U "$FU"
printf '%s:%s\n' "$FU" "$PASS" | chpasswd
mkdir -p "$S" "$H/etc" "$H/var" "$T/empty" "$T/bin" "$T/tls"
printf 'hello\n' >"$S/index.html"
printf 'deny all\n' >"$S/.htaccess"
ln -s index.html "$S/link"
# The site owner owns its home, as on a real server: restore stages beside the site root as the user.
chown -R -h "$SU:$SU" "$ROOT/var/www/$SU"
cp -a "$S" "$T/orig"
cat >"$H/etc/state.json" <<JSON
{"sites": [{"domain": "b.test", "user": "$SU", "root": "$SITE"}], "settings": {"backup_keep": 7}}
JSON

# A test authority and a certificate for "localhost" signed by it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=zv test CA" \
  -keyout "$T/tls/ca.key" -out "$T/tls/ca.crt" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$T/tls/srv.key" \
  -out "$T/tls/srv.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost\n' >"$T/tls/ext"
openssl x509 -req -in "$T/tls/srv.csr" -CA "$T/tls/ca.crt" -CAkey "$T/tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$T/tls/ext" -out "$T/tls/srv.crt" >/dev/null 2>&1

start_ftpd() {  # name port chroot(yes/no): pure-ftpd in the foreground, system accounts, TLS offered
  local p1 extra=()
  p1=$(free_port)
  [ "$3" = yes ] && extra=(-A)
  /usr/sbin/pure-ftpd -S "127.0.0.1,$2" -l unix -E -H -j -Y 1 -2 "$T/tls/srv.pem" \
    -p "$p1:$((p1 + 20))" -P 127.0.0.1 "${extra[@]}" >"$T/$1.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0; sleep 0.1; done
  echo "FAIL pure-ftpd $1 did not start"; cat "$T/$1.log"; return 1
}
cat "$T/tls/srv.key" "$T/tls/srv.crt" >"$T/tls/srv.pem"
chmod 600 "$T/tls/srv.pem"
# One server leaves the account in the whole file system (names are relative to its home),
# the other locks it into its home.
PLAIN=$(free_port)
start_ftpd open "$PLAIN" no || exit 1
SECURE=$(free_port)
start_ftpd chrooted "$SECURE" yes || exit 1

# Every curl run recorded with its arguments.
cat >"$T/bin/curl" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$T/curl-args"
exec /usr/bin/curl "\$@"
SH
chmod 755 "$T/bin/curl"
mkdir -p "$T/tmpd"
export PATH=$T/bin:$PATH CURL_CA_BUNDLE=$T/tls/ca.crt TMPDIR=$T/tmpd
drv() { "$drv" "$ROOT" "$H" "$@"; }
form() {  # target host port tls [password]
  jq -cn --arg t "$1" --arg h "$2" --argjson p "$3" --argjson tls "$4" --arg u "$FU" --arg pw "${5-$PASS}" \
    '{target: $t, ftp: {host: $h, port: $p, user: $u, pass: $pw, dir: "/zv/backups/", tls: $tls}}'
}

out=$(drv ftp-test "$(form ftp 127.0.0.1 "$PLAIN" false)" 2>&1)
check "connection test answers ($out)" test "$out" = "Подключение работает"
check "the test created the directory, relative to the login directory" test -d "$FTPHOME/zv/backups"
out=$(drv ftp-test "$(form ftp 127.0.0.1 "$PLAIN" false 'wrong')" 2>&1)
check "a wrong password is refused ($out)" bash -c '[[ $1 == "Не удалось подключиться к FTP: curl: exit status 67" ]]' _ "$out"
out=$(drv ftp-test "$(form ftp 127.0.0.1 "$SECURE" true)" 2>&1)
check "TLS to a certificate for another name is refused ($out)" \
  bash -c '[[ $1 == "Не удалось подключиться к FTP: curl: exit status"* ]]' _ "$out"
out=$(drv ftp-test "$(form ftp localhost "$SECURE" true)" 2>&1)
check "TLS with the authority's certificate for the name works ($out)" test "$out" = "Подключение работает"

for mode in plain secure; do
  if [ $mode = plain ]; then port=$PLAIN tls=false host=127.0.0.1; else port=$SECURE tls=true host=localhost; fi
  drv ftp-save "$(form ftp $host "$port" $tls)" >/dev/null || bad "$mode: save the storage"
  rec=$(drv make b.test full) || bad "$mode: make: $rec"
  id=$(jq -r .id <<<"$rec")
  name=$(basename "$(jq -r .file <<<"$rec")")
  check "$mode: moved, no local file" test "$(jq -r .local <<<"$rec")" = false -a ! -e "$BK/$name"
  check "$mode: remote path recorded" test "$(jq -r .remote <<<"$rec")" = "/zv/backups/$name"
  check "$mode: remote size matches the record" test "$(stat -c %s "$FTPHOME/zv/backups/$name" 2>/dev/null)" = "$(jq -r .size <<<"$rec")"
  printf 'changed\n' >"$S/index.html"
  rm -f "$S/.htaccess"
  out=$(drv restore "$id" 2>&1) || bad "$mode: restore from FTP: $out"
  check "$mode: restored from the remote copy" diff -r --no-dereference "$T/orig" "$S"
  check "$mode: the temporary download is gone" bash -c "! ls -A '$BK' | grep -q '^\\.'"
  drv delete "$id" >/dev/null || bad "$mode: delete"
  check "$mode: remote copy deleted" test ! -e "$FTPHOME/zv/backups/$name"
done

check "curl ran with the credentials file only" bash -c "grep -q -- '--netrc-file' '$T/curl-args' && ! grep -qF -- 'wo#rd' '$T/curl-args'"
check "no credentials file left" test -z "$(ls -A "$T/tmpd")"

echo "backups FTP real checks: $fails failed"
[ $fails = 0 ]
