#!/usr/bin/env bash
# phpMyAdmin through the panel's sign-on proxy, for real: Debian's phpmyadmin package is turned
# into a release archive (configuration path patched to the installation's own config.inc.php,
# symbolic links dereferenced) and served over HTTPS by a local nginx standing in for the
# release site: its "latest" address redirects to a versioned archive with a ".sha256" file
# beside it. The panel's download step follows the redirect, fetches that checksum file and
# unpacks only an archive that matches it (tampered archive or checksum, missing or malformed
# checksum, HTTP errors and a site answering garbage are refused, nothing unpacked); the panel's
# configuration, FPM pool and internal server block run under the real php-fpm8.2 and nginx
# (their system paths moved into a scratch folder); the panel's proxy serves them to curl with
# a cookie jar, and a database user made by the panel logs in against a real MariaDB.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
tool="$(dirname "$ZV_BINARY")/zv-real-db"
[ -x "$tool" ] || { echo "FAIL zv-real-db not built next to $ZV_BINARY"; exit 1; }
if ! [ -d /usr/share/phpmyadmin ] || ! command -v php-fpm8.2 >/dev/null || ! command -v nginx >/dev/null; then
  echo "phpmyadmin phpmyadmin/dbconfig-install boolean false" | debconf-set-selections
  echo "phpmyadmin phpmyadmin/reconfigure-webserver multiselect" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    phpmyadmin php8.2-fpm php8.2-mysql nginx curl openssl >/dev/null
fi

T=$(mktemp -d /tmp/zv-real-pma.XXXXXX)
chmod 755 "$T"
fails=0
PROXY_PID=
cleanup() {
  [ -n "$PROXY_PID" ] && kill "$PROXY_PID" 2>/dev/null
  [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null
  [ -f "$T/fpm.pid" ] && kill "$(cat "$T/fpm.pid")" 2>/dev/null
  stop_mariadb
  rm -rf "$T"
}
trap cleanup EXIT
. "$(dirname "$0")/lib/check.sh"
SPORT=$(free_port) UPORT=$(free_port) PPORT=$(free_port)

REL=$T/dl/files/phpMyAdmin/5.2.9
NAME=phpMyAdmin-5.2.9-all-languages.tar.gz
mkdir -p "$T/home/etc" "$T/home/var" "$T/logs" "$REL" "$T/pmadata/sessions" "$T/pmadata/tmp"
chown www-data:www-data "$T/pmadata/sessions" "$T/pmadata/tmp"
chmod 700 "$T/pmadata/sessions" "$T/pmadata/tmp"
. "$(dirname "$0")/lib/mariadb.sh"
start_mariadb "$T" || exit 1
chmod 755 "$T"
panel() { "$tool" "$T/home" "$@"; }

# --- the release archive, built from Debian's package
src=$T/build/phpMyAdmin-5.2-all-languages
mkdir -p "$T/build"
cp -rL /usr/share/phpmyadmin "$src"
# Debian reads its configuration from /etc/phpmyadmin; a release reads its own folder's.
sed -i "s#'configFile' => '/etc/phpmyadmin/config.inc.php'#'configFile' => ROOT_PATH . 'config.inc.php'#" \
  "$src/libraries/vendor_config.php"
grep -q "ROOT_PATH . 'config.inc.php'" "$src/libraries/vendor_config.php" || { echo "FAIL patching the configuration path"; exit 1; }
rm -f "$src/config.inc.php"
tar -czf "$T/release.tar.gz" -C "$T/build" phpMyAdmin-5.2-all-languages
cp "$T/release.tar.gz" "$REL/$NAME"
GOOD=$(sha256sum "$T/release.tar.gz" | cut -d' ' -f1)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$T/dl.key" -out "$T/dl.crt" >/dev/null 2>&1
export CURL_CA_BUNDLE=$T/dl.crt

cp /etc/nginx/mime.types /etc/nginx/fastcgi_params "$T/"
cat >"$T/nginx.conf" <<NGX
user www-data;
worker_processes 1;
pid $T/nginx.pid;
error_log $T/logs/error.log;
events { worker_connections 64; }
http {
  include $T/mime.types;
  access_log $T/logs/access.log;
  server {
    listen 127.0.0.1:$SPORT ssl; ssl_certificate $T/dl.crt; ssl_certificate_key $T/dl.key; root $T/dl;
    location = /downloads/phpMyAdmin-latest-all-languages.tar.gz {
      return 302 https://127.0.0.1:$SPORT/files/phpMyAdmin/5.2.9/$NAME;
    }
    location /broken/ { return 503; }
    location /garbage/ { default_type text/html; return 200 "<html>maintenance</html>"; }
  }
  include $T/pma-vhost.conf;
}
NGX
echo "" >"$T/pma-vhost.conf"
nginx -p "$T/" -e "$T/logs/error.log" -c "$T/nginx.conf" || { echo "FAIL nginx did not start"; exit 1; }

# --- download: only an archive matching the checksum beside its release is unpacked
SITE=https://127.0.0.1:$SPORT
refused() {  # what, expected part of the error, site, pin
  local out
  panel pma-source "$3" "$4" || bad "pma-source $3"
  if out=$(panel pma-download 2>&1); then
    bad "$1: installed"
  elif [[ $out != *"$2"* ]]; then
    bad "$1: the error is \"$out\""
  elif [ -e "$T/home/www/phpmyadmin" ] || [ -e "$T/home/www/pma.tmp" ] ||
    [ -e "$T/home/www/pma.tmp.tar.gz" ] || [ -e "$T/home/www/pma.tmp.sha256" ]; then
    bad "$1: something was unpacked or left: $(ls "$T/home/www")"
  else
    ok "$1 is refused: $out"
  fi
}
refused "an HTTP error" "Архив phpMyAdmin не скачан" "$SITE/broken" ""
refused "a site answering garbage" "Файл контрольной суммы phpMyAdmin имеет неверный формат" "$SITE/garbage" ""
refused "a missing checksum file" "Файл контрольной суммы phpMyAdmin не получен ($SITE/files/phpMyAdmin/5.2.9/$NAME.sha256)" "$SITE" ""
printf '%064d  %s\n' 0 "$NAME" >"$REL/$NAME.sha256"
refused "a tampered checksum" "не совпадает с опубликованной контрольной суммой" "$SITE" ""
echo "$GOOD" | cut -c1-40 >"$REL/$NAME.sha256"
refused "a malformed checksum" "неверный формат" "$SITE" ""
echo "$GOOD  phpMyAdmin-5.2.8-all-languages.tar.gz" >"$REL/$NAME.sha256"
refused "another release's checksum" "относится к другому архиву" "$SITE" ""
echo "$GOOD  $NAME" >"$REL/$NAME.sha256"
printf 'x' >>"$REL/$NAME"
refused "a tampered archive" "не совпадает с опубликованной контрольной суммой" "$SITE" ""
cp "$T/release.tar.gz" "$REL/$NAME"
refused "an archive that differs from the pin" "settings.repos.pma_sha256" "$SITE" "$(printf '%064d' 0)"
# The causes fixed, the same step completes, with no pin and with the right one.
panel pma-source "$SITE" "" || bad "pma-source"
check "the checked archive is unpacked" panel pma-download
check "phpMyAdmin is in place" test -f "$T/home/www/phpmyadmin/index.php"
check "no working files left" bash -c "! ls -d '$T'/home/www/pma.tmp* 2>/dev/null"
panel pma-source "$SITE" "$(tr a-f A-F <<<"$GOOD")" || bad "pma-source"
check "again, pinned (in upper case)" panel pma-download
check "phpMyAdmin is still in place" test -f "$T/home/www/phpmyadmin/index.php"
panel pma-config || bad "config"
check "config.inc.php 0640 root:www-data" test "$(stat -c '%a %U:%G' "$T/home/www/phpmyadmin/config.inc.php")" = "640 root:www-data"
# The system paths the panel uses move into the scratch folder for this check.
sed -i "s#/var/lib/zenivolta/phpmyadmin#$T/pmadata#g" "$T/home/www/phpmyadmin/config.inc.php"
chmod 755 "$T/home" "$T/home/www"

# --- the pool and the internal server, as the panel renders them
panel pma-pool www-data | sed "s#/run/zenivolta-php/zenivolta-pma.sock#$T/pma.sock#; s#/var/lib/zenivolta/phpmyadmin#$T/pmadata#" >"$T/pool.conf"
echo "php_admin_value[mysqli.default_socket] = $SOCK" >>"$T/pool.conf"
printf '[global]\npid = %s\nerror_log = %s\ninclude = %s\n' "$T/fpm.pid" "$T/logs/fpm.log" "$T/pool.conf" >"$T/fpm.conf"
check "php-fpm accepts the pool" php-fpm8.2 -t -y "$T/fpm.conf"
php-fpm8.2 -y "$T/fpm.conf" || bad "php-fpm start"
panel pma-vhost | sed "s#127.0.0.1:8088#127.0.0.1:$UPORT#; s#unix:/run/zenivolta-php/zenivolta-pma.sock#unix:$T/pma.sock#; s#include fastcgi_params#include $T/fastcgi_params#" >"$T/pma-vhost.conf"
check "nginx accepts the internal server" nginx -t -p "$T/" -e "$T/logs/error.log" -c "$T/nginx.conf"
nginx -p "$T/" -e "$T/logs/error.log" -c "$T/nginx.conf" -s reload; sleep 1
KEY=$(sed -n 's/.*pma_key != "\([0-9a-f]*\)".*/\1/p' "$T/pma-vhost.conf")
direct() { curl -s -o /dev/null -w '%{http_code}' "$@" "http://127.0.0.1:$UPORT/phpmyadmin/index.php"; }
check "direct requests without the key are refused" test "$(direct)" = 403
check "and with a wrong key" test "$(direct -H 'X-Zenivolta-Pma-Key: 0000')" = 403
check "the proxy's key is let in" test "$(direct -H "X-Zenivolta-Pma-Key: $KEY")" = 200
check "nothing but phpMyAdmin is served" test "$(curl -s -o /dev/null -w '%{http_code}' -H "X-Zenivolta-Pma-Key: $KEY" "http://127.0.0.1:$UPORT/")" = 404

# --- through the proxy, as a browser
"$tool" "$T/home" pma-proxy "$PPORT" "$UPORT" >"$T/proxy.out" 2>"$T/proxy.err" &
PROXY_PID=$!
for _ in $(seq 1 50); do [ -s "$T/proxy.out" ] && break; sleep 0.1; done
read -r SID OTHER <"$T/proxy.out"
P=http://127.0.0.1:$PPORT
jar=$T/jar
printf '127.0.0.1\tFALSE\t/\tFALSE\t0\tzenivolta_sid\t%s\n' "$SID" >"$jar"
loc() { curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$@"; }
check "no session: the login page" test "$(loc "$P/phpmyadmin/")" = "302 $P/#/login"
check "POST to the entry: 405" test "$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" -X POST "$P/phpmyadmin/")" = 405
link=$(curl -s -o /dev/null -w '%{redirect_url}' -b "$jar" "$P/phpmyadmin/")
link=${link#$P}
check "a 64-hex link ($link)" grep -Eqx '/phpmyadmin/[0-9a-f]{64}/' <<<"$link"
page=$(curl -s -b "$jar" -c "$jar" "$P${link}index.php")
check "the login form through the link" grep -q 'name="pma_username"' <<<"$page"
check "phpMyAdmin's cookies live under the link" grep -q "${link}.*phpMyAdmin" "$jar"
check "another session gets the expiry text" test "$(curl -s -H "Cookie: zenivolta_sid=$OTHER" "$P${link}index.php")" = \
  "Ссылка недействительна или истекла. Откройте phpMyAdmin из панели ещё раз."

login() {  # user password -> the page after the login
  local page token
  page=$(curl -s -b "$jar" -c "$jar" "$P${link}index.php?route=/")
  token=$(sed -n 's/.*name="token" value="\([^"]*\)".*/\1/p' <<<"$page" | head -1)
  curl -s -L -b "$jar" -c "$jar" --data-urlencode "pma_username=$1" --data-urlencode "pma_password=$2" \
    --data-urlencode "server=1" --data-urlencode "route=/" --data-urlencode "token=$token" \
    "$P${link}index.php?route=/"
}
DBPW=$'pma\'pass"word'
ZV_PW=$DBPW panel create "" pmadb pmauser "" >/dev/null || bad "create pmadb"
login root "whatever" >"$T/root.html"
check "root is refused" bash -c "grep -q 'name=\"pma_username\"' '$T/root.html' && ! grep -q 'route=/logout' '$T/root.html'"
login pmauser "$DBPW" >"$T/after.html"
check "a panel-made database user logs in" grep -q "route=/logout" "$T/after.html"
check "and sees its database" grep -q pmadb "$T/after.html"
check "and phpMyAdmin links carry the prefix" grep -q "${link}" "$T/after.html"

kill "$(cat "$T/fpm.pid")"; sleep 0.5
down=$(curl -s -w ' %{http_code}' -b "$jar" "$P${link}index.php")
check "PHP-FPM stopped: the 502 text" test "$down" = "<p>phpMyAdmin не установлен или не запущен. Установите его в разделе «Базы данных».</p> 502"

echo "databases_pma: $fails failed"
[ $fails = 0 ]
