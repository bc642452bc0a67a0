# bed: systemd
# A real server's first day under systemd, driven from outside as its administrator would:
# apt installs the package this tree builds, "zenivolta setup" prepares the server (phpMyAdmin
# from a local stand-in of its download site, reached under the site's own name through
# /etc/hosts and a CA the guest trusts, so no setting is filled in), the panel's unit runs it,
# the generated password logs in, a PHP site serves. Then what a server lives through: the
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

# fdBuild: the package of the binary under test and one of a higher version from the same
# build (scripts/package links it again: nothing is compiled); the phpMyAdmin release archive
# from the host's Debian package, with the configuration path a release has.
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

fdSiteServes() {
  [ "$(web -H "Host: $fdSite" "http://127.0.0.1/day.php")" = "$1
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

fdUpgrade() {
  local before out after
  before=$(fdPanelPID)
  out=$(inbed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 \
    "/root/debs/$(basename "$FD_DEB2")" 2>&1) || { printf '%s\n' "$out"; fail "apt install"; }
  printf '%s\n' "$out"
  is "$(inbed zenivolta version)" "$FD_V2" "zenivolta version"
  after=$(fdPanelPID)
  [ "$after" != "$before" ] && [ "$after" != 0 ] || fail "the panel was not restarted ($before → $after)"
  # One restart: the journal holds one start of the unit since the upgrade began.
  is "$(inbed pgrep -cx zenivolta)" 1 "panel processes"
  fdStateKept
  is "$(apiok me | jq -r .version)" "$FD_V2" "version the panel answers"
  sleep 2
  is "$(fdPanelPID)" "$after" "the panel still runs as the process the upgrade started"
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

fdT0=$(date +%s)
must "first day: the package and the phpMyAdmin release built" fdBuild
must "first day: apt installs the package from a file" fdInstall
must "first day: setup does every step; the unit runs the panel; the system is running" fdSetup
must "first day: login with the generated password" login
must "first day: a PHP site created and served" fdSite
step "first day: a DNS zone answered by BIND" fdDNS
step "first day: kill -9 of the panel: systemd brings it back within 10 s, state intact" fdKillPanel
step "first day: nginx's master killed: it comes back" fdKillNginx
must "first day: reboot: enabled services active, site served, panel with its state" fdReboot
step "first day: after the reboot BIND answers the zone" eventually fdDigs
step "first day: an upgrade while the panel runs restarts it once, state kept" fdUpgrade
step "first day: purge leaves the home and the site" fdPurge
figure "first day scenario took $(($(date +%s) - fdT0)) s"
