#!/usr/bin/env bash
# Site configuration checked by the real nginx and php-fpm8.2: every server block variant passes
# "nginx -t" with the shared settings included as setup installs them, a rendered pool passes
# "php-fpm8.2 -t", and a real nginx + php-fpm pair on loopback serves a site the way the panel
# configures it. Everything lives in a temporary directory; the host's nginx, PHP and /etc are
# not touched, except for three throwaway system accounts removed at the end.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
render="$(dirname "$ZV_BINARY")/zv-real-render"
[ -x "$render" ] || { echo "FAIL zv-real-render not built next to $ZV_BINARY"; exit 1; }

if ! command -v nginx >/dev/null || ! command -v php-fpm8.2 >/dev/null || ! command -v curl >/dev/null; then
  apt-get install -y -q --no-install-recommends nginx php8.2-fpm php8.2-cli curl openssl >/dev/null
fi

T=$(mktemp -d /tmp/zv-real-sites.XXXXXX)
chmod 755 "$T"
sfx=$(printf '%04x' $((RANDOM % 65536)))
WEB=zvw$sfx    # the web server's user
OWN=zvs$sfx    # the site owner
OTHER=zvo$sfx  # another site's owner
NGINX_UP=0
FPM_UP=0
fails=0

cleanup() {
  [ $NGINX_UP = 1 ] && nginx -p "$T/" -e "$T/logs/error.log" -c "$T/nginx.conf" -s stop 2>/dev/null
  [ -f "$T/php-fpm.pid" ] && kill "$(cat "$T/php-fpm.pid")" 2>/dev/null
  sleep 0.3
  for u in $OWN $OTHER $WEB; do
    id "$u" >/dev/null 2>&1 && userdel "$u" >/dev/null 2>&1
    getent group "$u" >/dev/null && groupdel "$u" >/dev/null 2>&1
  done
  rm -rf "$T"
}
trap cleanup EXIT

. "$(dirname "$0")/lib/check.sh"
PORT=$(free_port)
SPORT=$(free_port)

mkdir -p "$T"/{logs,tmp,vhosts,custom,run,acme/.well-known/acme-challenge,pool.d,home,certs,varlog,victim}
chmod 755 "$T"/{run,acme,acme/.well-known,acme/.well-known/acme-challenge,home}
cp /etc/nginx/mime.types /etc/nginx/fastcgi_params "$T/"

useradd -r -M -s /usr/sbin/nologin -U "$WEB"
useradd -r -m -d "$T/home/$OWN" -s /bin/bash -U "$OWN"
useradd -r -m -d "$T/home/$OTHER" -s /bin/bash -U "$OTHER"
# As the panel does: the web server's user joins each site owner's group.
usermod -aG "$OWN" "$WEB"
usermod -aG "$OTHER" "$WEB"
for u in $OWN $OTHER; do
  h="$T/home/$u"
  mkdir -p "$h"/data/{www,tmp,backup}
  chown -R "$u:$u" "$h"
  chmod 750 "$h" "$h/data" "$h/data/www"
  chmod 700 "$h/data/tmp" "$h/data/backup"
  # As the panel does: the logs' folder is root's (the user's group reads it), the PHP log in
  # it the user's (the pool writes it), and data/logs only the user's own link to it.
  install -d -o root -g "$u" -m 0750 "$T/varlog/$u"
  runuser -u "$u" -- ln -s "/var/log/zenivolta/sites/$u" "$h/data/logs"
done
install -o "$OWN" -g "$OWN" -m 0640 /dev/null "$T/varlog/$OWN/shop.test.php.log"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=shop.test" -keyout "$T/certs/site.key" -out "$T/certs/site.crt" >/dev/null 2>&1

# The shared settings file, its include pointed at the temporary vhost folder.
sed "s#/etc/nginx/zenivolta/vhosts/#$T/vhosts/#" "$ZV_SRC/templates/nginx-global.conf" >"$T/zenivolta.conf"
cat >"$T/nginx.conf" <<NGX
user $WEB;
worker_processes 1;
pid $T/nginx.pid;
error_log $T/logs/error.log;
events { worker_connections 64; }
http {
    include mime.types;
    default_type application/octet-stream;
    access_log $T/logs/access.log;
    client_body_temp_path $T/tmp/body;
    proxy_temp_path $T/tmp/proxy;
    fastcgi_temp_path $T/tmp/fastcgi;
    uwsgi_temp_path $T/tmp/uwsgi;
    scgi_temp_path $T/tmp/scgi;
    include $T/zenivolta.conf;
}
NGX

# Fixed system paths of the rendered files moved under the temporary folder; the listeners
# moved to free loopback ports.
adjust() {
  sed -e "s#/etc/nginx/zenivolta/custom/#$T/custom/#g" \
      -e "s#/run/zenivolta-php/#$T/run/#g" \
      -e "s#/var/www/zenivolta-acme#$T/acme#g" \
      -e "s#/var/log/zenivolta/sites/#$T/varlog/#g" \
      -e "s#^    listen 80;#    listen 127.0.0.1:$PORT;#" \
      -e "/^    listen \[::\]:80;/d" \
      -e "s#^    listen 443 ssl#    listen 127.0.0.1:$SPORT ssl#" \
      -e "/^    listen \[::\]:443 ssl/d"
}

ngx() { nginx -p "$T/" -e "$T/logs/error.log" -c "$T/nginx.conf" "$@"; }

HOME_DIR="$T/home/$OWN"
site_json() {  # domain, extra json fields
  local d=$1 extra=${2:-}
  echo "{\"domain\":\"$d\",\"user\":\"$OWN\",\"root\":\"$HOME_DIR/data/www/$d\",\"php\":\"8.2\",\"index\":\"index.php index.html\",\"max_body\":64,\"mode\":\"php\"$extra}"
}
vhost() {  # domain, extra json, [cert]
  local crt=() ; [ "${3:-}" = cert ] && crt=("$T/certs/site.crt" "$T/certs/site.key")
  "$render" vhost "$(site_json "$1" "$2")" "$HOME_DIR" 1 "${crt[@]}"
}
custom_for() {
  [ -f "$T/custom/$1.conf" ] || echo "# Свои правила nginx для $1 (подключаются внутрь server {})" >"$T/custom/$1.conf"
}

# ---- every variant passes nginx -t ----
variants=(
  "php|"
  "static|,\"mode\":\"static\",\"php\":\"\""
  "proxy|,\"mode\":\"proxy\",\"proxy_to\":\"http://127.0.0.1:3000/app\""
  "php-cert|,\"ssl\":\"c\"|cert"
  "proxy-cert|,\"mode\":\"proxy\",\"proxy_to\":\"https://[::1]:8443\",\"ssl\":\"c\"|cert"
  "suspended|,\"suspended\":true,\"redirect_https\":true,\"ssl\":\"c\"|cert"
  "https-redirect|,\"redirect_https\":true,\"ssl\":\"c\"|cert"
  "from-www|,\"www_redirect\":\"from_www\",\"aliases\":[\"www.from-www.test\"]"
  "to-www|,\"www_redirect\":\"to_www\",\"aliases\":[\"www.to-www.test\"]"
  "gzip|,\"gzip\":true"
  "expires|,\"static_expires\":\"30d\""
  "try-index|,\"try_index\":true,\"static_expires\":\"7d\""
  "apache|,\"backend\":\"apache\",\"static_expires\":\"30d\""
  "ols|,\"backend\":\"openlitespeed\",\"static_expires\":\"30d\""
  "ols-plain|,\"backend\":\"openlitespeed\""
  "aliases|,\"aliases\":[\"a.aliases.test\",\"b.aliases.test\"]"
  "xn--e1afmkfd|"
  "everything|,\"ssl\":\"c\",\"redirect_https\":true,\"www_redirect\":\"to_www\",\"gzip\":true,\"static_expires\":\"1y\",\"try_index\":true,\"max_body\":10240|cert"
)
for v in "${variants[@]}"; do
  IFS='|' read -r name extra cert <<<"$v"
  d="$name.test"
  [ "$name" = xn--e1afmkfd ] && d="xn--e1afmkfd.xn--p1ai"
  rm -f "$T"/vhosts/*.conf
  custom_for "$d"
  if ! vhost "$d" "$extra" "$cert" | adjust >"$T/vhosts/$d.conf"; then
    bad "render $name"
    continue
  fi
  if out=$(ngx -t 2>&1); then ok "nginx -t accepts the $name server block"; else bad "nginx -t accepts the $name server block: $out"; fi
done

# The form for nginx 1.25.1 and later, which this nginx cannot check: by its exact text.
new=$("$render" vhost "$(site_json new.test ',"ssl":"c"')" "$HOME_DIR" 0 /c.crt /c.key)
check "new http2 form: plain TLS listeners followed by http2 on" \
  grep -Pzq '\n    listen 443 ssl;\n    listen \[::\]:443 ssl;\n    http2 on;\n    ssl_certificate     /c.crt;\n' <<<"$new"

# ---- the pool passes php-fpm8.2 -t ----
cat >"$T/php-fpm.conf" <<FPM
[global]
pid = $T/php-fpm.pid
error_log = $T/logs/php-fpm.log
daemonize = yes
include = $T/pool.d/*.conf
FPM
"$render" pool "$(site_json shop.test)" "$HOME_DIR" "$WEB" | adjust >"$T/pool.d/shop.conf"
if out=$(php-fpm8.2 -t -y "$T/php-fpm.conf" 2>&1); then ok "php-fpm8.2 -t accepts the pool"; else bad "php-fpm8.2 -t accepts the pool: $out"; fi

# ---- a real nginx and php-fpm on loopback ----
W="$HOME_DIR/data/www/shop.test"
mkdir -p "$W/sub"
cat >"$W/index.php" <<'PHP'
<?php echo "user=" . posix_getpwuid(posix_geteuid())['name'] . "\n";
PHP
echo "own file" >"$W/sub/own.txt"
ln -s "$W/sub/own.txt" "$W/own-link.txt"
echo "secret of another site" >"$T/home/$OTHER/data/www/secret.txt"
chown -R "$OTHER:$OTHER" "$T/home/$OTHER/data/www"
chmod 640 "$T/home/$OTHER/data/www/secret.txt"
ln -s "$T/home/$OTHER/data/www/secret.txt" "$W/stolen.txt"
chown -R "$OWN:$OWN" "$W"
chown -h "$OWN:$OWN" "$W/own-link.txt" "$W/stolen.txt"
printf '<?php trigger_error("zv-php-log-check", E_USER_WARNING); echo "logged";\n' >"$W/warn.php"
echo "token-body" >"$T/acme/.well-known/acme-challenge/tok"
chmod 644 "$T/acme/.well-known/acme-challenge/tok"

rm -f "$T"/vhosts/*.conf
custom_for shop.test
vhost shop.test "" | adjust >"$T/vhosts/shop.test.conf"
php-fpm8.2 -y "$T/php-fpm.conf" && FPM_UP=1
if ngx -t >/dev/null 2>&1 && ngx; then NGINX_UP=1; fi
for _ in $(seq 50); do [ -S "$T/run/shop.test.sock" ] && [ -f "$T/nginx.pid" ] && break; sleep 0.1; done
[ $NGINX_UP = 1 ] && [ $FPM_UP = 1 ] || { bad "nginx and php-fpm8.2 start"; cat "$T"/logs/*.log; exit 1; }

get() {  # path -> "status body"
  curl -s -o "$T/body" -w '%{http_code}' -H "Host: shop.test" "http://127.0.0.1:$PORT$1"
  printf ' %s' "$(cat "$T/body" 2>/dev/null)"
}
reload() { ngx -s reload && sleep 0.7; }

r=$(get /index.php)
check "the PHP page runs in the site owner's pool ($r)" test "$r" = "200 user=$OWN"
r=$(get /)
check "the index falls through to index.php ($r)" test "$r" = "200 user=$OWN"
r=$(get /own-link.txt)
check "a link within the site's own files is served ($r)" test "$r" = "200 own file"
# try_files sees the refused link as a missing file, so the answer is 404 rather than 403;
# what matters is that the other site's file never leaves the server.
r=$(get /stolen.txt)
check "a link to another owner's file is refused (${r%% *})" \
  bash -c '[[ "$1" =~ ^40[34]\  ]] && [[ "$1" != *"secret of another site"* ]]' _ "$r"
r=$(get /.env)
check "hidden files are denied (${r%% *})" test "${r%% *}" = 403

# The logs: nginx's master (root) writes them only into the root-owned folder. The site user
# points the data/logs link in their home at another folder and plants a link named like
# the access log there; a reload reopens the logs, and neither gains a byte.
runuser -u "$OWN" -- ln -sfn "$T/victim" "$HOME_DIR/data/logs"
ln -s "$T/victim/target" "$T/victim/shop.test.access.log"
reload
get /index.php?zv-log-probe >/dev/null
A="$T/varlog/$OWN/shop.test.access.log"
check "the access log is written in the root-owned folder" grep -q 'zv-log-probe' "$A"
check "the access and error logs belong to root" \
  test "$(stat -c %U "$A" "$T/varlog/$OWN/shop.test.error.log" | sort -u)" = root
check "nothing is written through the user's data/logs" \
  test -z "$(ls -A "$T/victim" | grep -v '^shop.test.access.log$')" -a ! -e "$T/victim/target"
r=$(get /warn.php)
check "the PHP page with a warning runs ($r)" test "$r" = "200 logged"
check "the pool writes its own PHP log in the folder" \
  grep -q 'zv-php-log-check' "$T/varlog/$OWN/shop.test.php.log"

# A broken custom rules file: the test refuses it, the running nginx keeps the old configuration
# and the file is put back as the panel does.
cp "$T/custom/shop.test.conf" "$T/custom.prev"
echo "this is not a directive" >"$T/custom/shop.test.conf"
if out=$(ngx -t 2>&1); then bad "nginx -t refuses broken custom rules"; else ok "nginx -t refuses broken custom rules"; fi
cp "$T/custom.prev" "$T/custom/shop.test.conf"
r=$(get /index.php)
check "the previous configuration keeps serving ($r)" test "$r" = "200 user=$OWN"

# Custom rules that nginx accepts take effect inside the server block.
echo 'location = /ping { return 200 "pong"; }' >"$T/custom/shop.test.conf"
ngx -t >/dev/null 2>&1 && reload
r=$(get /ping)
check "accepted custom rules are served ($r)" test "$r" = "200 pong"

# Suspended: 503 for the site, certificate challenges still answered.
vhost shop.test ',"suspended":true' | adjust >"$T/vhosts/shop.test.conf"
if ngx -t >/dev/null 2>&1; then reload; else bad "nginx -t accepts the suspended block"; fi
r=$(get /index.php)
check "a suspended site answers 503 (${r%% *})" test "${r%% *}" = 503
r=$(get /ping)
check "a suspended site ignores its custom rules (${r%% *})" test "${r%% *}" = 503
r=$(get /.well-known/acme-challenge/tok)
check "a suspended site still serves ACME challenges ($r)" test "$r" = "200 token-body"

# Resumed with a certificate: HTTPS serves the page, plain HTTP redirects.
vhost shop.test ',"ssl":"c","redirect_https":true' cert | adjust >"$T/vhosts/shop.test.conf"
if ngx -t >/dev/null 2>&1; then reload; else bad "nginx -t accepts the TLS block"; fi
r=$(curl -sk --resolve "shop.test:$SPORT:127.0.0.1" "https://shop.test:$SPORT/index.php")
check "HTTPS serves the PHP page ($r)" test "$r" = "user=$OWN"
r=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H "Host: shop.test" "http://127.0.0.1:$PORT/x?y=1")
check "plain HTTP redirects to HTTPS ($r)" test "$r" = "301 https://shop.test/x?y=1"

if [ $fails -gt 0 ]; then echo "$fails check(s) failed"; exit 1; fi
echo "all site checks passed"
