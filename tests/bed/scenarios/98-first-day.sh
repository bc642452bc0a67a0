# bed: systemd
# A real server's first day under systemd, driven from outside as its administrator would:
# apt installs the package this tree builds, "zenivolta setup" prepares the server (phpMyAdmin
# from a local stand-in of its download site, reached under the site's own name through
# /etc/hosts and a CA the guest trusts, so no setting is filled in), the panel's unit runs it,
# the generated password logs in, a PHP site serves, with a DNS zone, a database (mysqli and
# phpMyAdmin), a cron job and a backup restored. Then what a server lives through: the
# panel and nginx's master killed (systemd brings both back), a reboot (every service setup
# enabled comes back, the site serves, the panel keeps its state), an upgrade of the package
# while the panel runs (one restart, same state) and a purge (the home and the sites stay).
#
# Debian 12 has no PHP 8.3 and nothing here reaches the Sury repository, so setup is asked for
# Debian's own 8.2 instead of its default.

fdHome=/usr/local/zenivolta
fdSite=first-day.test
fdName=phpMyAdmin-5.2.9-all-languages.tar.gz
fdZone=first-day-dns.test
fdDB=fdshop

# fdBuild: the package of the binary under test and one of a higher version from the same
# build (scripts/package links it again: nothing is compiled); the phpMyAdmin release archive
# from the host's Debian package, with the configuration path and the libraries a release has.
fdBuild() {
  local build out v1 v2 deb1 deb2 src
  build=${ZV_BUILD_DIR:-$(dirname "$ZV_BINARY")}
  [ -f "$build/CMakeCache.txt" ] || fail "$build (of ZV_BINARY) is not a CMake build folder"
  out=$BED_WORK/debs
  deb1=$(ZV_BUILD_DIR=$build bash "$ZV_SRC/scripts/package" "$out" | tail -n 1)
  v1=$("$ZV_BINARY" version)
  v2=$v1+bed1
  deb2=$(ZV_VERSION=$v2 ZV_BUILD_DIR=$build bash "$ZV_SRC/scripts/package" "$out" | tail -n 1)
  keep FD_V1 "$v1"
  keep FD_V2 "$v2"
  keep FD_DEB1 "$deb1"
  keep FD_DEB2 "$deb2"

  [ -f /usr/share/phpmyadmin/index.php ] || fail "the host has no /usr/share/phpmyadmin (package phpmyadmin)"
  local dl=$BED_WORK/dl
  src=$dl/build/phpMyAdmin-5.2.9-all-languages
  mkdir -p "$dl/build" "$dl/site/files/phpMyAdmin/5.2.9"
  cp -rL /usr/share/phpmyadmin "$src"
  sed -i "s#'configFile' => '/etc/phpmyadmin/config.inc.php'#'configFile' => ROOT_PATH . 'config.inc.php'#" \
    "$src/libraries/vendor_config.php"
  rm -f "$src/config.inc.php"
  # Debian's package finds its libraries on PHP's include path (/usr/share/php, other packages);
  # a release carries its own: they go into the archive, first on the path.
  cp -rL /usr/share/php "$src/php-lib"
  sed -i "1a set_include_path(__DIR__ . '/php-lib' . PATH_SEPARATOR . get_include_path());" "$src/autoload.php"
  tar -czf "$dl/site/files/phpMyAdmin/5.2.9/$fdName" -C "$dl/build" phpMyAdmin-5.2.9-all-languages
  (cd "$dl/site/files/phpMyAdmin/5.2.9" && sha256sum "$fdName" >"$fdName.sha256")
  rm -rf "$dl/build"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=bed download CA" -keyout "$dl/ca.key" -out "$dl/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=www.phpmyadmin.net" \
    -keyout "$dl/site.key" -out "$dl/site.csr" 2>/dev/null
  openssl x509 -req -in "$dl/site.csr" -CA "$dl/ca.crt" -CAkey "$dl/ca.key" -CAcreateserial -days 2 \
    -extfile <(echo "subjectAltName=DNS:www.phpmyadmin.net") -out "$dl/site.crt" 2>/dev/null
  cat >"$dl/serve.py" <<'EOF'
# The download site's stand-in: "latest" redirects to a versioned archive, its .sha256 beside it.
import http.server, ssl, sys
LATEST = "/downloads/phpMyAdmin-latest-all-languages.tar.gz"
RELEASE = "/files/phpMyAdmin/5.2.9/phpMyAdmin-5.2.9-all-languages.tar.gz"
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == LATEST:
            self.send_response(302)
            self.send_header("Location", "https://www.phpmyadmin.net" + RELEASE)
            self.end_headers()
            return
        super().do_GET()
def handler(*a, **k):
    return H(*a, directory=sys.argv[1] + "/site", **k)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 443), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1] + "/site.crt", sys.argv[1] + "/site.key")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
EOF
}

fdPanelPID() {
  sdMainPID zenivolta
}

# fdAnswers: the panel answers over HTTPS (any status: the page itself is judged by login).
fdAnswers() {
  outside curl -sk --noproxy '*' --max-time 2 -o /dev/null "$BED_PANEL/"
}

fdInstall() {
  local out
  tar -C "$BED_WORK/debs" -cf - . | inbed sh -c 'mkdir -p /root/debs && tar -C /root/debs -xf -'
  out=$(inbed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 \
    "/root/debs/$(basename "$FD_DEB1")" 2>&1) || { printf '%s\n' "$out"; fail "apt install"; }
  printf '%s\n' "$out"
  is "$(inbed dpkg-query -W -f '${Status} ${Version}' zenivolta)" "install ok installed $FD_V1" "dpkg status"
  inbed test ! -e /etc/systemd/system/zenivolta.service || fail "a unit before setup"
  is "$(inbed pgrep -cx zenivolta || true)" 0 "panel processes before setup"
}

fdSetup() {
  tar -C "$BED_WORK/dl" -cf - serve.py site site.crt site.key ca.crt |
    inbed sh -c 'mkdir -p /root/dl && tar -C /root/dl -xf -'
  inbed cp /root/dl/ca.crt /usr/local/share/ca-certificates/bed-downloads.crt
  inbed update-ca-certificates >/dev/null
  inbed sh -c 'echo "127.0.0.1 www.phpmyadmin.net" >>/etc/hosts'
  inbed systemd-run -q --unit=bed-downloads python3 /root/dl/serve.py /root/dl
  eventually inbed curl -fsS -o /dev/null https://www.phpmyadmin.net/files/phpMyAdmin/5.2.9/$fdName.sha256

  local out rc=0 bad t0
  t0=$(date +%s%N)
  out=$(inbed systemd-run -q --wait -P -E LANG=C.UTF-8 zenivolta setup 8.2 2>&1) || rc=$?
  printf '%s\n' "$out"
  figure "setup took $((($(date +%s%N) - t0) / 1000000)) ms"
  inbed systemctl stop bed-downloads
  is "$rc" 0 "setup exit status"
  bad=$(printf '%s\n' "$out" | sed 1d | grep -v '… готово$' || true)
  [ -z "$bad" ] || fail "setup steps not done: $bad"
  has "$out" "• phpMyAdmin… готово" "phpMyAdmin step"
  has "$out" "• служба zenivolta… готово" "unit step"
  inbed test -f "$fdHome/www/phpmyadmin/index.php" || fail "phpMyAdmin not unpacked"
  is "$(inbed systemctl is-enabled zenivolta)" enabled "unit enabled"
  local u
  for u in zenivolta nginx mariadb named cron php8.2-fpm; do
    is "$(inbed systemctl is-enabled "$u" 2>&1)" enabled "$u enabled"
    is "$(inbed systemctl is-active "$u")" active "$u active"
  done
  is "$(inbed systemctl is-system-running)" running "system state"
  eventually fdAnswers
  # The panel's own lines, not systemd's about the unit.
  local own
  own=$(inbed journalctl _SYSTEMD_UNIT=zenivolta.service --no-pager -o cat)
  printf 'journal:\n%s\n' "$own"
  [ -n "$own" ] || fail "no line of the panel in the journal"
  local i
  for ((i = 0; i < 50; i++)); do
    inbed test -s "$fdHome/etc/admin-password" && break
    sleep 0.2
  done
  keep BED_PASSWORD "$(inbed head -n 1 "$fdHome/etc/admin-password")"
}

# fdPage PATH: a page of the site, body then status; over HTTPS once it has its certificate.
fdPage() {
  if [ "${FD_HTTPS:-}" = 1 ]; then
    web --cacert "$BED_WORK/pebble-root.pem" --resolve "$fdSite:443:127.0.0.1" "https://$fdSite$1"
  else
    web -H "Host: $fdSite" "http://127.0.0.1$1"
  fi
}

fdSiteServes() {
  [ "$(fdPage /day.php)" = "$1
200" ]
}

fdSite() {
  local job root user
  job=$(apiok sites.start "{\"domain\":\"$fdSite\",\"mode\":\"php\",\"php\":\"8.2\"}" | jq -r .job)
  waitjob "$job" 120 >/dev/null
  root=$(apiok sites.list | jq -r --arg d "$fdSite" '.[] | select(.site.domain == $d) | .site.root')
  user=$(apiok sites.list | jq -r --arg d "$fdSite" '.[] | select(.site.domain == $d) | .site.user')
  [ -n "$root" ] && [ "$root" != null ] || fail "no root for $fdSite"
  inbed sh -c 'printf "<?php echo \"day \" . PHP_VERSION_ID;\n" >"$1/day.php" && chown "$2:$2" "$1/day.php"' \
    _ "$root" "$user"
  keep FD_SITE_ROOT "$root"
  keep FD_SITE_BODY "day $(inbed php8.2 -r 'echo PHP_VERSION_ID;')"
  . "$BED_WORK/kept"
  eventually fdSiteServes "$FD_SITE_BODY"
}

fdDigs() {
  [ "$(outside dig +short +norec +time=2 +tries=2 @127.0.0.1 "www.$fdZone" A)" = 192.0.2.30 ]
}
fdDNS() {
  apiok dns.zone.create "{\"name\":\"$fdZone\",\"ip\":\"192.0.2.30\",\"ns\":\"\",\"mail\":false}" >/dev/null
  eventually fdDigs
}

# fdDatabase: a database for the site made through the panel, and a page of the site that
# writes and reads it with mysqli as the site's own PHP pool runs it. The generated password
# reaches the page through stdin, never a command line.
fdDBServes() {
  [ "$(fdPage /db.php)" = "$1
200" ]
}
fdDatabase() {
  local pass user
  pass=$(apiok db.create "{\"name\":\"$fdDB\",\"site\":\"$fdSite\"}" | jq -r .password)
  [ -n "$pass" ] && [ "$pass" != null ] || fail "db.create gave no password"
  printf '%s' "$pass" >"$BED_WORK/db-pass"
  chmod 600 "$BED_WORK/db-pass"
  user=$(apiok sites.list | jq -r --arg d "$fdSite" '.[] | select(.site.domain == $d) | .site.user')
  keep FD_SITE_USER "$user"
  {
    printf "<?php\n\$pw = base64_decode('%s');\n" "$(base64 -w0 <"$BED_WORK/db-pass")"
    cat <<EOF
\$db = new mysqli('localhost', '$fdDB', \$pw, '$fdDB');
\$db->set_charset('utf8mb4');
\$db->query("CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY, v VARCHAR(20)) CHARACTER SET utf8mb4");
\$db->query("INSERT IGNORE INTO t VALUES (1, 'день')");
\$r = \$db->query("SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR ',') FROM t")->fetch_row();
echo "rows ", \$r[0];
EOF
  } | inbed runuser -u "$user" -- sh -c 'cat >"$1/db.php"' _ "$FD_SITE_ROOT"
  eventually fdDBServes "rows день"
  # The row is in MariaDB itself, not only in what PHP echoed.
  is "$(inbed mariadb -N -B -e "SELECT v FROM $fdDB.t WHERE id = 1")" день "row in MariaDB"
  if inbed mariadb -N -B -u "$fdDB" -p"wrong" -e "SELECT 1" "$fdDB" >/dev/null 2>&1; then
    fail "the database user logs in with a wrong password"
  fi
}

# fdPMA: phpMyAdmin through the panel's sign-on link, as a browser with the panel's session:
# the link, phpMyAdmin's login as the site's database user, a query that changes a row.
fdPMA() {
  local P=$BED_PANEL jar=$BED_WORK/pma-jar link page token out
  # Setup found Debian's PHP 8.2 already there: it still added the extensions phpMyAdmin needs.
  inbed dpkg-query -W -f='${Status}\n' php8.2-mbstring php8.2-xml | grep -c 'install ok installed' |
    grep -qx 2 || fail "setup left PHP 8.2 without mbstring and xml"
  cp "$BED_WORK/cookies" "$jar"
  pc() { outside curl -sS -k --noproxy '*' --max-time 30 -b "$jar" -c "$jar" "$@"; }
  link=$(pc -o /dev/null -w '%{redirect_url}' "$P/phpmyadmin/")
  link=${link#$P}
  grep -Eqx '/phpmyadmin/[0-9a-f]{64}/' <<<"$link" || fail "sign-on link: «$link»"
  page=$(pc "$P${link}index.php?route=/")
  case $page in *pma_username*) ;; *) inbed tail -n 30 /var/log/nginx/error.log | grep -o "PHP [A-Z][a-z]* error.\{0,400\}" || true ;; esac
  has "$page" 'name="pma_username"' "phpMyAdmin's login form"
  token=$(grep -o 'name="token" value="[^"]*"' <<<"$page" | head -n 1 | sed 's/.*value="//; s/"$//')
  [ -n "$token" ] || fail "no token on the login form"
  page=$(pc -L --data-urlencode "pma_username=$fdDB" --data-urlencode "pma_password@$BED_WORK/db-pass" \
    --data-urlencode server=1 --data-urlencode route=/ --data-urlencode "token=$token" \
    "$P${link}index.php?route=/")
  has "$page" "route=/logout" "logged in to phpMyAdmin"
  token=$(grep -o 'name="token" value="[^"]*"' <<<"$page" | head -n 1 | sed 's/.*value="//; s/"$//')
  [ -n "$token" ] || fail "no token after the login"
  out=$(pc --data-urlencode "sql_query=INSERT INTO t VALUES (2, 'pma')" --data-urlencode "db=$fdDB" \
    --data-urlencode server=1 --data-urlencode ajax_request=true --data-urlencode "token=$token" \
    "$P${link}index.php?route=/import")
  jq -e '.success == true' <<<"$out" >/dev/null || fail "the query through phpMyAdmin: $(head -c 600 <<<"$out")"
  is "$(inbed mariadb -N -B -e "SELECT v FROM $fdDB.t WHERE id = 2")" pma "row the query inserted"
  eventually fdDBServes "rows день,pma"
  # A SELECT shows its rows in phpMyAdmin's answer.
  out=$(pc --data-urlencode "sql_query=SELECT v FROM t WHERE id = 2" --data-urlencode "db=$fdDB" \
    --data-urlencode server=1 --data-urlencode ajax_request=true --data-urlencode "token=$token" \
    "$P${link}index.php?route=/sql")
  jq -e '.success == true' <<<"$out" >/dev/null || fail "the SELECT through phpMyAdmin: $(head -c 600 <<<"$out")"
  has "$(jq -r .message <<<"$out")" "pma" "the selected row in phpMyAdmin's answer"
}

# fdCronSaved: a job of the site's user every minute; fdCronFired later finds its mark, written
# by the guest's cron as that user (the minute passes while other steps run).
fdCronSaved() {
  local job
  job=$(apiok cron.save "$(jq -cn --arg u "$FD_SITE_USER" --arg c "date +%s >>$FD_SITE_ROOT/cron-fired" \
    '{user: $u, schedule: "* * * * *", command: $c, comment: "first day", enabled: true}')")
  keep FD_CRON_ID "$(jq -r .id <<<"$job")"
  inbed crontab -u "$FD_SITE_USER" -l | grep -F "$FD_SITE_ROOT/cron-fired" || fail "the job is not in the user's crontab"
}
fdCronFired() {
  local i
  for ((i = 0; i < 80; i++)); do
    inbed test -s "$FD_SITE_ROOT/cron-fired" && break
    sleep 1
  done
  inbed test -s "$FD_SITE_ROOT/cron-fired" || fail "cron never ran the job: $(inbed journalctl -u cron --no-pager -n 20)"
  is "$(inbed stat -c %U "$FD_SITE_ROOT/cron-fired")" "$FD_SITE_USER" "owner of what the job wrote"
  apiok cron.delete "{\"id\":\"$FD_CRON_ID\"}" >/dev/null
}

# fdBackup: a full backup of the site, then a file and a row changed; the restore brings both
# back as they were at the backup.
fdBackup() {
  local before after i rec id
  inbed runuser -u "$FD_SITE_USER" -- sh -c 'printf "before\n" >"$1/kept.txt"' _ "$FD_SITE_ROOT"
  before=$(apiok backups.list | jq -c '[.rows[].id]')
  is "$(apiok backups.create "{\"site\":\"$fdSite\",\"kind\":\"full\"}")" '"started"' "create answer"
  for ((i = 0; i < 120; i++)); do
    after=$(apiok backups.list)
    [ "$(jq '.running | length' <<<"$after")" = 0 ] && break
    sleep 0.5
  done
  rec=$(jq -c --argjson b "$before" '[.rows[] | select(.id as $i | $b | index($i) | not)] | .[0] // empty' <<<"$after")
  [ -n "$rec" ] || fail "no new backup: $after"
  is "$(jq -r '.check_err // ""' <<<"$rec")" "" "the copy's check"
  id=$(jq -r .id <<<"$rec")
  inbed runuser -u "$FD_SITE_USER" -- sh -c 'printf "after\n" >"$1/kept.txt"; printf "new\n" >"$1/new.txt"' _ "$FD_SITE_ROOT"
  inbed mariadb -e "UPDATE $fdDB.t SET v = 'changed' WHERE id = 1"
  apiok backups.restore "{\"id\":\"$id\"}" >/dev/null
  is "$(inbed cat "$FD_SITE_ROOT/kept.txt")" before "file after the restore"
  inbed test ! -e "$FD_SITE_ROOT/new.txt" || fail "a file made after the backup survived the restore"
  is "$(inbed mariadb -N -B -e "SELECT v FROM $fdDB.t WHERE id = 1")" день "row after the restore"
  eventually fdDBServes "rows день,pma"
  eventually fdSiteServes "$FD_SITE_BODY"
}

# fdStateKept: the panel after whatever happened: logged in again, the site listed and served.
fdStateKept() {
  eventually fdAnswers
  login
  is "$(apiok sites.list | jq -r --arg d "$fdSite" '.[] | select(.site.domain == $d) | .site.root')" \
    "$FD_SITE_ROOT" "site in the panel's list"
  eventually fdSiteServes "$FD_SITE_BODY"
}

# fdBackWithin SECONDS UNIT OLD-PID: the unit runs a new main process within the time; prints
# how long it took.
fdBackWithin() {
  local limit=$1 unit=$2 old=$3 t0 pid
  t0=$(date +%s%N)
  while :; do
    pid=$(sdMainPID "$unit")
    if [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$old" ] &&
      [ "$(inbed systemctl is-active "$unit")" = active ]; then
      break
    fi
    [ $((($(date +%s%N) - t0) / 1000000000)) -lt "$limit" ] ||
      fail "$unit not back within $limit s: $(inbed systemctl status --no-pager "$unit" | head -n 5)"
    sleep 0.1
  done
  figure "$unit back after $((($(date +%s%N) - t0) / 1000000)) ms"
}

fdKillPanel() {
  local old t0
  old=$(fdPanelPID)
  [ "$old" != 0 ] || fail "the panel's unit runs no process"
  t0=$(date +%s%N)
  inbed kill -KILL "$old"
  fdBackWithin 10 zenivolta "$old"
  eventually fdAnswers
  figure "panel answering after $((($(date +%s%N) - t0) / 1000000)) ms"
  is "$(inbed pgrep -cx zenivolta)" 1 "panel processes"
  fdStateKept
}

# Stock nginx has no Restart=: the panel's drop-in is what brings its master back.
fdKillNginx() {
  local old
  is "$(inbed systemctl show -p Restart --value nginx)" on-failure "nginx's Restart="
  old=$(sdMainPID nginx)
  inbed kill -KILL "$old"
  fdBackWithin 15 nginx "$old"
  eventually fdSiteServes "$FD_SITE_BODY"
}

# fdJobHeld: a site creation whose useradd is held (a wrapper first on the search path waits
# for a file in /run) is still running when the guest reboots; tmpfs takes the file with it.
fdJobHeld() {
  inbed sh -c 'cat >/usr/local/sbin/useradd && chmod 0755 /usr/local/sbin/useradd' <<'EOF'
#!/bin/sh
touch /run/bed-useradd-started
while [ -e /run/bed-hold ]; do sleep 0.2; done
exec /usr/sbin/useradd "$@"
EOF
  inbed touch /run/bed-hold
  local id i
  id=$(apiok sites.start '{"domain":"fd-held.test","mode":"php","php":"8.2"}' | jq -r .job)
  for ((i = 0; i < 100; i++)); do
    inbed test -e /run/bed-useradd-started && break
    sleep 0.2
  done
  inbed test -e /run/bed-useradd-started || fail "the job never reached useradd"
  # The wrapper already runs; after the reboot useradd is the system's again.
  inbed rm -f /usr/local/sbin/useradd
  is "$(apiok jobs.get "{\"id\":\"$id\"}" | jq -r .status)" running "the job before the reboot"
  keep FD_HELD_JOB "$id"
}

fdAfterReboot() {
  local j
  j=$(apiok jobs.get "{\"id\":\"$FD_HELD_JOB\"}")
  is "$(jq -r .status <<<"$j")" error "the held job after the reboot"
  is "$(jq -r .error <<<"$j")" "Панель была перезапущена. Проверьте состояние службы и повторите операцию." "its error"
  eventually fdDigs
  eventually fdDBServes "rows день,pma"
}

fdReboot() {
  local t0
  t0=$(date +%s%N)
  sdReboot
  figure "guest running again after $((($(date +%s%N) - t0) / 1000000)) ms"
  local u
  for u in zenivolta nginx mariadb named cron php8.2-fpm; do
    is "$(inbed systemctl is-active "$u")" active "$u after the reboot"
  done
  eventually fdAnswers
  figure "panel answering $((($(date +%s%N) - t0) / 1000000)) ms after the reboot began"
  fdStateKept
  is "$(inbed mariadb -N -e 'SELECT 1')" 1 "MariaDB answers"
}

# fdUpgrade: the journal's cursor before the upgrade; afterwards systemd has logged exactly one
# start of the unit since then, none of them an automatic restart after a crash.
fdUpgrade() {
  local before out after cursor restarts starts
  before=$(fdPanelPID)
  restarts=$(inbed systemctl show -p NRestarts --value zenivolta)
  cursor=$(inbed journalctl -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
  [ -n "$cursor" ] || fail "no journal cursor"
  out=$(inbed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 \
    "/root/debs/$(basename "$FD_DEB2")" 2>&1) || { printf '%s\n' "$out"; fail "apt install"; }
  printf '%s\n' "$out"
  is "$(inbed zenivolta version)" "$FD_V2" "zenivolta version"
  after=$(fdPanelPID)
  [ "$after" != "$before" ] && [ "$after" != 0 ] || fail "the panel was not restarted ($before → $after)"
  is "$(inbed pgrep -cx zenivolta)" 1 "panel processes"
  fdStateKept
  is "$(apiok me | jq -r .version)" "$FD_V2" "version the panel answers"
  sleep 2
  is "$(fdPanelPID)" "$after" "the panel still runs as the process the upgrade started"
  inbed journalctl --sync
  # 39f53479…: systemd's "Started UNIT" message (a start job done, also the restart's second half).
  starts=$(inbed journalctl --after-cursor="$cursor" -o json UNIT=zenivolta.service |
    jq -r 'select(.MESSAGE_ID == "39f53479d3a045ac8e11786248231fbf") | .MESSAGE')
  printf 'starts since the upgrade began:\n%s\n' "$starts"
  is "$(grep -c . <<<"$starts" || true)" 1 "starts of the unit since the upgrade began"
  is "$(inbed systemctl show -p NRestarts --value zenivolta)" "$restarts" "automatic restarts"
}

fdPurge() {
  inbed env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o Dpkg::Use-Pty=0 zenivolta
  is "$(inbed pgrep -cx zenivolta || true)" 0 "panel processes after the purge"
  inbed test ! -e /usr/sbin/zenivolta || fail "the program is still there"
  local f
  for f in "$fdHome/etc/state.json" "$fdHome/etc/panel.crt" "$FD_SITE_ROOT/day.php" \
    "/etc/nginx/zenivolta/vhosts/$fdSite.conf"; do
    inbed test -e "$f" || fail "purge removed $f"
  done
  eventually fdSiteServes "$FD_SITE_BODY"
}

# Mail as a fresh server gets it: the packages come from the guest's repository through the
# setup job (the root holds none of them), a domain and a box through the API; a message to
# port 25 reaches the box through Dovecot's LMTP and is read over IMAPS.
fdMailDomain=first-day-mail.test
fdMailPass='first-day-mail-1234'
fdMailBox=/var/vmail/zenivolta/$fdMailDomain/info

fdMailCount() { # fdMailCount COUNT: that many messages in the box's Maildir
  [ "$(inbed find "$fdMailBox/Maildir/new" "$fdMailBox/Maildir/cur" -type f | wc -l)" = "$1" ]
}
fdImap() { # fdImap PASSWORD [PATH [CURL ARGS...]]: IMAPS on 993 as a mail client
  outside curl -sS --noproxy '*' -k --max-time 20 -u "info@$fdMailDomain:$1" "imaps://127.0.0.1/${2:-}" "${@:3}"
}
# fdMailSent SUBJECT COUNT: SMTP to Postfix on 25; the box then holds COUNT messages, and the
# one with SUBJECT, read over IMAPS, came through LMTP.
fdMailSent() {
  local out uid msg
  out=$(inbed swaks --server 127.0.0.1 --port 25 --helo outside.example --timeout 20 \
    --from sender@outside.example --to "info@$fdMailDomain" --header "Subject: $1" 2>&1 || true)
  has "$out" "<-  250 2.0.0 Ok: queued" "SMTP delivery of «$1»"
  eventually fdMailCount "$2"
  uid=$(fdImap "$fdMailPass" INBOX -X "UID SEARCH SUBJECT \"$1\"" | tr -d '\r' | sed -n 's/^\* SEARCH //p')
  grep -Eqx '[0-9]+' <<<"$uid" || fail "IMAP search for «$1»: «$uid»"
  msg=$(fdImap "$fdMailPass" "INBOX;UID=$uid")
  has "$msg" "Subject: $1" "the message over IMAPS"
  has "$msg" "with LMTP" "Dovecot's LMTP in its Received lines"
}
fdMail() {
  local id list u
  inbed test ! -e /usr/sbin/postconf || fail "the guest already has Postfix"
  id=$(apiok mail.setup "{\"hostname\":\"mail.$fdMailDomain\"}" | jq -r .job)
  waitjob "$id" 300 >/dev/null
  list=$(apiok mail.list)
  is "$(jq -r '[.ready, .smtp, .imap, .dkim] | map(tostring) | join(" ")' <<<"$list")" "true true true true" "ready and services"
  for u in postfix dovecot opendkim; do
    is "$(inbed systemctl is-enabled "$u" 2>&1)" enabled "$u enabled"
    is "$(inbed systemctl is-active "$u")" active "$u active"
  done
  is "$(inbed systemctl is-system-running)" running "system state after mail setup"
  inbed postfix check
  apiok mail.domain.add "{\"name\":\"$fdMailDomain\"}" >/dev/null
  apiok mail.box.save "{\"address\":\"info@$fdMailDomain\",\"password\":\"$fdMailPass\"}" >/dev/null
  fdMailSent "first day" 1
  if fdImap wrong-password-000 INBOX -X 'UID SEARCH ALL' >/dev/null 2>&1; then
    fail "IMAP login with a wrong password"
  fi
}

# A certificate for the site from pebble (an ACME test server with a CA of its own), which
# resolves the site's name through a zone the panel serves and validates HTTP-01 through the
# site's nginx; certbot finds pebble through its own configuration, so the panel's command
# line is the production one.
fdCertWork=/root/bed-certs
fdSiteResolves() {
  [ "$(outside dig +short +norec +time=2 +tries=2 @127.0.0.1 "$fdSite" A)" = 127.0.0.1 ]
}
fdCert() {
  inbed sh -c '
    set -e
    mkdir -p "$1" && cd "$1"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
      -subj /CN=bed-pebble-listener-ca -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
      -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout listener.key -out listener.csr 2>/dev/null
    openssl x509 -req -in listener.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -copy_extensions copy -out listener.pem 2>/dev/null
    cp ca.pem /usr/local/share/ca-certificates/bed-pebble-listener.crt
    update-ca-certificates >/dev/null 2>&1
    printf "{\"pebble\": {\"listenAddress\": \"127.0.0.1:14000\", \"managementListenAddress\": \"127.0.0.1:15000\", \"certificate\": \"%s/listener.pem\", \"privateKey\": \"%s/listener.key\", \"httpPort\": 80, \"tlsPort\": 443, \"ocspResponderURL\": \"\", \"externalAccountBindingRequired\": false}}\n" "$1" "$1" >pebble.json
    mkdir -p /etc/letsencrypt
    printf "server = https://127.0.0.1:14000/dir\nno-random-sleep-on-renew = true\n" >/etc/letsencrypt/cli.ini' _ "$fdCertWork"
  inbed systemd-run -q --unit=bed-pebble -p WorkingDirectory=$fdCertWork -E PEBBLE_VA_NOSLEEP=1 \
    -E PEBBLE_WFE_NONCEREJECT=0 pebble -config $fdCertWork/pebble.json -dnsserver 127.0.0.1:53
  eventually outside curl -sfk --noproxy '*' --max-time 2 -o /dev/null https://127.0.0.1:14000/dir
  outside curl -sS -k --noproxy '*' https://127.0.0.1:15000/roots/0 >"$BED_WORK/pebble-root.pem"
  has "$(cat "$BED_WORK/pebble-root.pem")" "BEGIN CERTIFICATE" "pebble root"
  # The site's name resolves through the panel's own BIND, to the guest itself.
  apiok dns.zone.create "{\"name\":\"$fdSite\",\"ip\":\"127.0.0.1\",\"ns\":\"\",\"mail\":false}" >/dev/null
  eventually fdSiteResolves
  local c
  c=$(apiok ssl.le "{\"site\":\"$fdSite\",\"www\":false,\"email\":\"admin@$fdSite\"}")
  is "$(jq -r .type <<<"$c")" le "type"
  is "$(jq -c .domains <<<"$c")" "[\"$fdSite\"]" "domains"
  has "$(jq -r .issuer <<<"$c")" "Pebble" "issuer"
  is "$(inbed stat -L -c %a "/etc/letsencrypt/live/$fdSite/privkey.pem")" 600 "key mode"
  # From here on the site's pages are asked for over HTTPS, trusting only pebble's root.
  keep FD_HTTPS 1
  FD_HTTPS=1
  eventually fdSiteServes "$FD_SITE_BODY"
  eventually fdDBServes "rows день,pma"
  is "$(status "$(web -o /dev/null -H "Host: $fdSite" http://127.0.0.1/day.php)")" 301 "plain HTTP sent to HTTPS"
  inbed systemctl stop bed-pebble
  is "$(inbed systemctl is-system-running)" running "system state after the certificate"
}

fdMailAfterReboot() {
  local u
  for u in postfix dovecot opendkim; do
    is "$(inbed systemctl is-active "$u")" active "$u after the reboot"
  done
  fdMailSent "after the reboot" 2
}

fdT0=$(date +%s)
must "first day: the package and the phpMyAdmin release built" fdBuild
must "first day: apt installs the package from a file" fdInstall
must "first day: setup does every step; the unit runs the panel; the system is running" fdSetup
must "first day: login with the generated password" login
must "first day: a PHP site created and served" fdSite
step "first day: a DNS zone answered by BIND" fdDNS
step "first day: a database for the site, a PHP page using it with mysqli" fdDatabase
step "first day: a cron job of the site's user saved" fdCronSaved
step "first day: phpMyAdmin through the sign-on link runs a query" fdPMA
step "first day: mail set up by its job; SMTP to a box, through LMTP, read over IMAPS" fdMail
step "first day: a certificate for the site from pebble, the site served over HTTPS" fdCert
step "first day: a backup, a file and a row changed, the restore brings them back" fdBackup
step "first day: the cron job fired as the site's user" fdCronFired
step "first day: kill -9 of the panel: systemd brings it back within 10 s, state intact" fdKillPanel
step "first day: nginx's master killed: it comes back" fdKillNginx
step "first day: a site creation still running when the guest goes down" fdJobHeld
must "first day: reboot: enabled services active, site served, panel with its state" fdReboot
step "first day: after the reboot the held job is failed, BIND answers, the database page serves" fdAfterReboot
step "first day: after the reboot mail is still delivered and read" fdMailAfterReboot
step "first day: an upgrade while the panel runs restarts it once, state kept" fdUpgrade
step "first day: purge leaves the home and the site" fdPurge
figure "first day scenario took $(($(date +%s) - fdT0)) s"
