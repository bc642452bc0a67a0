# Apache 2.4 behind nginx for real: Debian's apache2 package is in the root but the panel has
# never configured it (as on a server where Apache came before the panel). A PHP site with the
# Apache back end is created through the API, then checked from outside through nginx:
# .htaccess rewrites and headers, the client's address and HTTPS as PHP sees them, no reload
# for an unchanged apply, and the files put back when Apache's or nginx's test refuses a change.

apSite=bed-apache.test
apUser=bedapache
apRoot=/var/www/$apUser/data/www/$apSite
apFile=/etc/apache2/zenivolta/$apSite.conf
apVhost=/etc/nginx/zenivolta/vhosts/$apSite.conf
apCustom=/etc/nginx/zenivolta/custom/$apSite.conf
apIP=192.0.2.50

# apGet PATH [CURL ARGS...]: the site through nginx on the bed's own address, port 80.
apGet() {
  web -H "Host: $apSite" "${@:2}" "http://$apIP$1"
}
# apHTTPS PATH: the same over TLS (the panel's self-signed certificate).
apHTTPS() {
  web -k --resolve "$apSite:443:$apIP" "https://$apSite$1"
}
# apAnswers PATH STATUS TEXT: the answer (headers included) has that status and holds TEXT.
apAnswers() {
  local r
  r=$(apGet "$1" -D -) || return 1
  if [ "$(status "$r")" != "$2" ]; then
    echo "$1: status $(status "$r"), want $2: $(printf '%s' "$r" | head -c 300)"
    return 1
  fi
  case $r in *"$3"*) return 0 ;; esac
  echo "$1: «$3» not in: $(printf '%s' "$r" | head -c 400)"
  return 1
}
apHTTPSOn() {
  case $(apHTTPS /show.php) in *"https=on"*) return 0 ;; esac
  return 1
}
apFiles() {
  inbed sh -c 'for f in "$@"; do if [ -e "$f" ]; then sha256sum "$f"; else echo "missing $f"; fi; done' _ \
    "$apFile" "$apVhost"
}
# Graceful restarts Apache has logged so far.
apReloads() {
  inbed sh -c 'grep -c AH00493 /var/log/apache2/error.log || true'
}
apReloadedSince() {
  [ "$(apReloads)" -gt "$1" ]
}
apSave() { # apSave EXTRA-JSON-FIELDS: sites.save of the site as an edit; prints the answer
  api sites.save "{\"domain\":\"$apSite\",\"edit\":true,\"mode\":\"php\",\"php\":\"8.2\",\"backend\":\"apache\"$1}"
}

apacheInfra() {
  inbed ip -o addr show | grep -q " $apIP/" || {
    inbed ip link add zvapache0 type dummy 2>/dev/null || inbed ip link add zvapache0 type bridge
    inbed ip addr add "$apIP/24" dev zvapache0
    inbed ip link set zvapache0 up
  }
  inbed test -x /usr/sbin/apache2 || fail "apache2 is not in the bed's root"
  # /run is a fresh tmpfs here; on a booted system /run/lock is always there.
  inbed mkdir -p /run/lock
  ! inbed test -e /etc/apache2/conf-enabled/zenivolta.conf || fail "Apache already configured"
  ! running apache2 || fail "Apache already running"
}

apacheSiteCreated() {
  local job id res
  job=$(apiok sites.start "{\"domain\":\"$apSite\",\"mode\":\"php\",\"php\":\"8.2\",\"backend\":\"apache\"}")
  id=$(jq -r .job <<<"$job")
  res=$(waitjob "$id" 120)
  is "$(jq -r .result.info <<<"$res")" "Сайт сохранён" "job result"
  has "$(jq -r .log <<<"$res")" "Установка и настройка Apache" "job log"
  # The panel's own configuration, though the package was there before it.
  is "$(inbed cat /etc/apache2/ports.conf)" "# ZENIVOLTA: Apache работает за nginx
Listen 127.0.0.1:8080" "ports.conf"
  inbed test -e /etc/apache2/conf-enabled/zenivolta.conf || fail "panel configuration not enabled"
  ! inbed test -e /etc/apache2/sites-enabled/000-default.conf || fail "default site still enabled"
  is "$(inbed apache2ctl -t 2>&1)" "Syntax OK" "apache2ctl -t on what the panel wrote"
  has "$(inbed cat "$apFile")" "ServerName $apSite" "virtual host"
  has "$(inbed cat "$apVhost")" "proxy_pass http://127.0.0.1:8080;" "nginx server block"
  running apache2 || fail "Apache not started"
  has "$(inbed ss -ltnH)" "127.0.0.1:8080" "Apache listens on loopback 8080"
  hasnt "$(inbed ss -ltnH)" "*:8080" "Apache listens nowhere else"
  is "$(apiok sites.form | jq -r .apache)" true "sites.form apache"
  eventually apAnswers / 200 "Сайт создан. Загрузите файлы в папку сайта."
}

htaccessThroughNginx() {
  inbed sh -c 'cd "$1" && cat >.htaccess && chown "$2:$2" .htaccess' _ "$apRoot" "$apUser" <<'HTACCESS'
RewriteEngine On
RewriteRule ^pretty/(\w+)$ show.php?name=$1 [L,QSA]
Header set X-Bed-Apache "from-htaccess"
HTACCESS
  inbed sh -c 'cd "$1" && cat >show.php && chown "$2:$2" show.php' _ "$apRoot" "$apUser" <<'PHP'
<?php
echo 'name=', $_GET['name'] ?? '', "\n";
echo 'user=', posix_getpwuid(posix_geteuid())['name'], "\n";
echo 'addr=', $_SERVER['REMOTE_ADDR'], "\n";
echo 'https=', $_SERVER['HTTPS'] ?? '', "\n";
PHP
  eventually apAnswers /pretty/hello 200 "name=hello"
  apAnswers /pretty/hello 200 "X-Bed-Apache: from-htaccess"
  apAnswers /pretty/hello 200 "user=$apUser"
  # A static file of the site carries the header too: Apache served it.
  apAnswers /index.html 200 "X-Bed-Apache: from-htaccess"
}

clientAddressAndHTTPS() {
  local r
  r=$(body "$(apGet /show.php)")
  has "$r" "addr=$apIP" "REMOTE_ADDR over HTTP (the client, not nginx)"
  grep -qx 'https=' <<<"$r" || fail "HTTPS set over plain HTTP: $r"
  apiok ssl.self "{\"domains\":\"$apSite\",\"name\":\"$apSite\",\"days\":30,\"site\":\"$apSite\"}" >/dev/null
  has "$(inbed cat "$apVhost")" "listen 443 ssl" "server block with TLS"
  eventually apHTTPSOn
  r=$(body "$(apHTTPS /show.php)")
  has "$r" "https=on" "HTTPS as PHP sees it"
  has "$r" "addr=$apIP" "REMOTE_ADDR over HTTPS"
}

unchangedApplyNoReload() {
  local before stamp r
  before=$(apReloads)
  stamp=$(inbed stat -c %Y "$apFile")
  sleep 1.1
  r=$(apSave ",\"ssl\":\"$apSite\"")
  is "$(jq -r .ok <<<"$r")" true "saving the same site: $r"
  is "$(inbed stat -c %Y "$apFile")" "$stamp" "virtual host not rewritten"
  sleep 1
  is "$(apReloads)" "$before" "graceful restarts of Apache"
  # A real change does reload (the count above is not blind).
  r=$(apSave ",\"ssl\":\"$apSite\",\"aliases\":\"www.$apSite\"")
  is "$(jq -r .ok <<<"$r")" true "adding an alias: $r"
  has "$(inbed cat "$apFile")" "ServerAlias www.$apSite" "alias in the virtual host"
  eventually apReloadedSince "$before"
}

refusedChangesPutBack() {
  local before e
  before=$(apFiles)
  # Apache refuses: a broken file beside the site's makes its test fail.
  inbed sh -c 'echo "NoSuchDirective on" >/etc/apache2/zenivolta/zz-broken.conf'
  e=$(apSave ",\"ssl\":\"$apSite\",\"aliases\":\"www.$apSite shop.$apSite\"")
  [ "$(jq -r .error <<<"$e")" != null ] || fail "accepted: $e"
  has "$(jq -r .error <<<"$e")" "Apache: " "error from Apache's test"
  is "$(apFiles)" "$before" "Apache and nginx files after Apache's refusal"
  inbed rm -f /etc/apache2/zenivolta/zz-broken.conf
  # nginx refuses after Apache took the change: Apache's file comes back too.
  inbed sh -c 'cp "$1" /tmp/custom.keep && echo "no_such_directive on;" >>"$1"' _ "$apCustom"
  e=$(apSave ",\"ssl\":\"$apSite\",\"aliases\":\"www.$apSite shop.$apSite\"")
  [ "$(jq -r .error <<<"$e")" != null ] || fail "accepted: $e"
  has "$(jq -r .error <<<"$e")" "nginx -t: " "error from nginx's test"
  is "$(apFiles)" "$before" "Apache and nginx files after nginx's refusal"
  inbed sh -c 'cp /tmp/custom.keep "$1"' _ "$apCustom"
  hasnt "$(inbed cat "$apFile")" "shop.$apSite" "virtual host"
  running apache2 || fail "Apache stopped"
  eventually apAnswers /pretty/again 200 "name=again"
}

leavingApache() {
  local s
  s=$(apiok sites.save "{\"domain\":\"$apSite\",\"edit\":true,\"mode\":\"php\",\"php\":\"8.2\",\"backend\":\"\",\"ssl\":\"$apSite\"}")
  is "$(jq -r .backend <<<"$s")" "" "back end"
  ! inbed test -e "$apFile" || fail "virtual host still there"
  hasnt "$(inbed cat "$apVhost")" "127.0.0.1:8080" "nginx server block"
  # nginx alone: .htaccess means nothing any more.
  eventually apAnswers /show.php 200 "addr=$apIP"
  hasnt "$(apGet /pretty/hello -D -)" "X-Bed-Apache" "header from .htaccess"
  apiok sites.delete "{\"domain\":\"$apSite\",\"files\":true}" >/dev/null
}

step "bed address $apIP, Debian's Apache installed but never configured" apacheInfra
step "sites.start with Apache configures Apache and serves the site through nginx" apacheSiteCreated
if [ "$BED_LAST_RC" = 0 ]; then
  step ".htaccess RewriteRule and Header take effect through nginx" htaccessThroughNginx
  step "PHP behind Apache sees the client's address and HTTPS" clientAddressAndHTTPS
  step "unchanged apply leaves Apache alone; a change reloads it" unchangedApplyNoReload
  step "a change refused by Apache or by nginx leaves every file as it was" refusedChangesPutBack
  step "back to nginx alone: the virtual host goes, .htaccess no longer applies" leavingApache
fi
