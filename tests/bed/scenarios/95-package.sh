# The Debian package on a fresh root, as an administrator uses it: apt installs it from a
# file (nothing is started), "zenivolta setup none" installs the service, whose panel writes
# the first password into etc/admin-password; with it the console logs in and creates a site.
# A package of a higher version, built from the same sources, upgrades it: the running panel
# is restarted and answers with the new version, the site and the state kept, one panel
# process. The systemd branch of the maintainer scripts runs against the recording systemctl
# stand-in: a stopped panel stays stopped on upgrade, removal stops it. Purging removes the
# program and leaves the panel's home, the site and its files; installing again without systemd
# and starting the panel by hand, as the bed does, finds everything where it was.

pkgHome=/usr/local/zenivolta
pkgSite=pkg-site.test
pkgCalls=/var/log/bed-systemctl.log

# pkgBuild: the package of the binary under test, and one of a higher version from the same
# build (scripts/package links the program again with that version: nothing is compiled).
pkgBuild() {
  local build out v1 v2 deb1 deb2
  build=${ZV_BUILD_DIR:-$(dirname "$ZV_BINARY")}
  [ -f "$build/CMakeCache.txt" ] || fail "$build (of ZV_BINARY) is not a CMake build folder"
  out=$BED_WORK/debs
  deb1=$(ZV_BUILD_DIR=$build bash "$ZV_SRC/scripts/package" "$out" | tail -n 1)
  v1=$("$ZV_BINARY" version)
  is "$(basename "$deb1")" "zenivolta_${v1}_$(dpkg --print-architecture).deb" "first package"
  v2=$v1+bed1
  deb2=$(ZV_VERSION=$v2 ZV_BUILD_DIR=$build bash "$ZV_SRC/scripts/package" "$out" | tail -n 1)
  dpkg --compare-versions "$(dpkg-deb -f "$deb2" Version)" gt "$(dpkg-deb -f "$deb1" Version)" ||
    fail "$deb2 is not newer than $deb1"
  keep PKG_V1 "$v1"
  keep PKG_V2 "$v2"
  keep PKG_DEB1 "$deb1"
  keep PKG_DEB2 "$deb2"
}

# pkgApt ARGS...: apt-get inside the bed, which reaches no registry; what systemctl was asked
# during the run is left in $pkgCalls alone. apt hands dpkg a search path without /usr/local
# (DPkg::Path), where the stand-in lives: here it gets the bed's.
pkgApt() {
  inbed sh -c ': >"$1"' _ "$pkgCalls"
  inbed env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 \
    -o DPkg::Path="$BED_PATH" "$@"
}
pkgCallsWere() {
  is "$(inbed cat "$pkgCalls" | paste -sd ';')" "$1" "systemctl calls"
}
pkgCopy() {
  inbed sh -c 'cat >"/root/$1"' _ "$(basename "$1")" <"$1"
}
panels() {
  inbed pgrep -cx zenivolta || true
}
# unitPanel: the panel the stand-in started for the unit answers; its PID is kept.
unitPanel() {
  local i
  for ((i = 0; i < 150; i++)); do
    outside curl -sk --noproxy '*' --max-time 2 -o /dev/null "$BED_PANEL/" && break
    sleep 0.2
  done
  keep BED_PANEL_PID "$(inbed cat /run/bed-unit-zenivolta.pid)"
  . "$BED_WORK/kept"
  login
}

pkgFresh() {
  isolated
  startServices
  inbed sh -c 'cat >/usr/local/sbin/systemctl && chmod 0755 /usr/local/sbin/systemctl' \
    <"$ZV_SRC/tests/bed/stand-ins/systemctl"
  inbed mkdir -p /run/systemd/system
  pkgCopy "$PKG_DEB1"
  pkgCopy "$PKG_DEB2"
}

pkgInstall() {
  local out
  out=$(pkgApt install "/root/$(basename "$PKG_DEB1")" 2>&1) || { printf '%s\n' "$out"; fail "apt-get install"; }
  printf '%s\n' "$out"
  has "$out" "«zenivolta setup» prepares this server" "note after the installation"
  pkgCallsWere ""
  is "$(panels)" 0 "panel processes after the installation"
  is "$(inbed zenivolta version)" "$PKG_V1" "zenivolta version"
  is "$(inbed dpkg-query -W -f '${Status} ${Version}' zenivolta)" "install ok installed $PKG_V1" "dpkg status"
  inbed test ! -e "$pkgHome" || fail "the package made $pkgHome"
}

pkgSetup() {
  local out rc=0 bad
  out=$(inbed timeout 600 zenivolta setup none 2>&1) || rc=$?
  printf '%s\n' "$out"
  is "$rc" 0 "setup exit status"
  bad=$(printf '%s\n' "$out" | sed 1d | grep -v '… готово$' || true)
  [ -z "$bad" ] || fail "setup steps not done: $bad"
  is "$(inbed readlink "$pkgHome/zenivolta")" /usr/sbin/zenivolta "the home's program"
  has "$(inbed cat /etc/systemd/system/zenivolta.service)" "ExecStart=$pkgHome/zenivolta" "unit"
  has "$(inbed cat "$pkgCalls")" "restart zenivolta" "setup started the unit"
  local i
  for ((i = 0; i < 50; i++)); do
    inbed test -s "$pkgHome/etc/admin-password" && break
    sleep 0.2
  done
  is "$(inbed stat -c %a "$pkgHome/etc/admin-password")" 600 "password file mode"
  keep BED_PASSWORD "$(inbed head -n 1 "$pkgHome/etc/admin-password")"
  unitPanel
  is "$(apiok me | jq -r .version)" "$PKG_V1" "version the panel answers"
}

pkgSiteServed() {
  web -H "Host: $pkgSite" "http://127.0.0.1/pkg.txt" | grep -qx "$1"
}
pkgSiteCreated() {
  local id root
  id=$(apiok sites.start "{\"domain\":\"$pkgSite\",\"mode\":\"static\"}" | jq -r .job)
  waitjob "$id" 120 >/dev/null
  root=$(apiok sites.list | jq -r --arg d "$pkgSite" '.[] | select(.site.domain == $d) | .site.root')
  [ -n "$root" ] && [ "$root" != null ] || fail "no root for $pkgSite"
  inbed sh -c 'echo "made before the upgrade" >"$1/pkg.txt"' _ "$root"
  eventually pkgSiteServed "made before the upgrade"
  keep PKG_SITE_ROOT "$root"
}

# The site, its files and the state survived whatever happened to the package.
pkgKept() {
  is "$(apiok sites.list | jq -r --arg d "$pkgSite" '.[] | select(.site.domain == $d) | .site.root')" \
    "$PKG_SITE_ROOT" "site in the list"
  is "$(inbed cat "$pkgHome/etc/state.json" | jq -r --arg d "$pkgSite" '.sites[] | select(.domain == $d) | .domain')" \
    "$pkgSite" "site in state.json"
  eventually pkgSiteServed "made before the upgrade"
  inbed test -s "$pkgHome/etc/panel.crt" || fail "no panel certificate"
  inbed test -s "$pkgHome/var/ops.jsonl" || fail "no journal of operations"
}

pkgUpgradeRunning() {
  local before out
  before=$(inbed cat /run/bed-unit-zenivolta.pid)
  out=$(pkgApt install "/root/$(basename "$PKG_DEB2")" 2>&1) || { printf '%s\n' "$out"; fail "apt-get install"; }
  printf '%s\n' "$out"
  pkgCallsWere "is-active zenivolta;restart zenivolta"
  is "$(inbed zenivolta version)" "$PKG_V2" "zenivolta version"
  [ "$(inbed cat /run/bed-unit-zenivolta.pid)" != "$before" ] || fail "the panel was not restarted"
  unitPanel
  is "$(apiok me | jq -r .version)" "$PKG_V2" "version the panel answers"
  is "$(panels)" 1 "panel processes"
  pkgKept
}

pkgUpgradeStopped() {
  inbed systemctl stop zenivolta
  is "$(panels)" 0 "panel processes once stopped"
  pkgApt install --reinstall "/root/$(basename "$PKG_DEB2")"
  pkgCallsWere "is-active zenivolta"
  sleep 1
  is "$(panels)" 0 "panel processes after the upgrade of a stopped panel"
  inbed systemctl start zenivolta
  unitPanel
  is "$(panels)" 1 "panel processes"
}

pkgPurge() {
  pkgApt purge zenivolta
  pkgCallsWere "is-active zenivolta;stop zenivolta;disable zenivolta"
  is "$(panels)" 0 "panel processes after the removal"
  inbed test ! -e /usr/sbin/zenivolta || fail "the program is still there"
  is "$(inbed dpkg-query -W -f '${Status}' zenivolta 2>/dev/null || true)" "" "dpkg status after purge"
  local f
  for f in "$pkgHome/etc/state.json" "$pkgHome/etc/admin-password" "$pkgHome/etc/panel.crt" \
    "$pkgHome/etc/panel.key" "$pkgHome/var/ops.jsonl" "$PKG_SITE_ROOT/pkg.txt" \
    "/etc/nginx/zenivolta/vhosts/$pkgSite.conf" /etc/systemd/system/zenivolta.service; do
    inbed test -e "$f" || fail "purge removed $f"
  done
  eventually pkgSiteServed "made before the upgrade"
}

# Without systemd (a container): the package calls no systemctl, the panel is started by hand.
pkgAgainByHand() {
  inbed rm -rf /run/systemd/system
  pkgApt install "/root/$(basename "$PKG_DEB2")"
  pkgCallsWere ""
  is "$(panels)" 0 "panel processes after the installation"
  startPanel
  . "$BED_WORK/kept"
  login
  is "$(apiok me | jq -r .version)" "$PKG_V2" "version the panel answers"
  pkgKept
  inbed rm -f /usr/local/sbin/systemctl
}

must "package: two packages built, the second of a higher version" pkgBuild
freshBed
must "package: a fresh overlay entered" enterBed
must "package: rsyslog and php-fpm running, systemctl stand-in, packages copied in" pkgFresh
must "package: apt installs it from a file; nothing is started" pkgInstall
must "package: setup installs the unit; login with the generated password" pkgSetup
must "package: a site created and served" pkgSiteCreated
step "package: upgrade restarts the running panel: new version, site and state kept" pkgUpgradeRunning
step "package: upgrade leaves a stopped panel stopped" pkgUpgradeStopped
step "package: purge stops the panel, removes the program, keeps home, site and unit" pkgPurge
must "package: installed again without systemd, started by hand, everything still there" pkgAgainByHand
