# OpenLiteSpeed behind nginx, against a stand-in of its binaries: the LiteSpeed repository
# cannot be reached from the bed, so no real OpenLiteSpeed runs here. The stand-in
# (tests/bed/stand-ins/openlitespeed, also installed as lswsctrl) reads the configuration the
# panel writes strictly and records every call; what is proved is the panel's side: a server
# installed by hand is refused and left alone, one of its own is taken over, sites become
# virtual hosts and map lines, a refused test puts both files back, and leaving removes them.
# Nothing here shows that a real OpenLiteSpeed accepts the files or serves the sites.

olsA=olsa.test
olsB=olsb.test
olsConf=/usr/local/lsws/conf/httpd_config.conf
olsLog=/var/log/zv-ols-standin.log
olsForeign='serverName by-hand
listener Default {
  address *:8088
}'

olsStart() { # olsStart DOMAIN EXTRA-JSON: sites.start with OpenLiteSpeed; prints the ended job
  local job
  job=$(apiok sites.start "{\"domain\":\"$1\",\"mode\":\"php\",\"php\":\"8.2\",\"backend\":\"openlitespeed\"$2}")
  job=$(jq -r .job <<<"$job")
  local j i
  for ((i = 0; i < 600; i++)); do
    j=$(apiok jobs.get "{\"id\":\"$job\"}")
    [ "$(jq -r .status <<<"$j")" != running ] && break
    sleep 0.2
  done
  printf '%s' "$j"
}
olsFiles() {
  inbed sh -c 'for f in "$@"; do if [ -e "$f" ]; then sha256sum "$f"; else echo "missing $f"; fi; done' _ \
    "$olsConf" "/usr/local/lsws/conf/zenivolta/$olsA.conf" "/usr/local/lsws/conf/zenivolta/$olsB.conf"
}
olsCalls() {
  inbed sh -c 'cat "$1" 2>/dev/null || true' _ "$olsLog"
}

olsServedByNginx() {
  case $(web -H "Host: $olsA" http://127.0.0.1/) in *"Сайт создан"*) return 0 ;; esac
  echo "$olsA: no placeholder through nginx"
  return 1
}

olsInfra() {
  inbed mkdir -p /usr/local/lsws/bin /usr/local/lsws/conf
  inbed sh -c 'cat >/usr/local/lsws/bin/openlitespeed && chmod 0755 /usr/local/lsws/bin/openlitespeed &&
    ln -sf openlitespeed /usr/local/lsws/bin/lswsctrl' <"$ZV_SRC/tests/bed/stand-ins/openlitespeed"
  printf '%s\n' "$olsForeign" | inbed sh -c 'cat >"$1"' _ "$olsConf"
  inbed test -x /usr/bin/python3 || fail "the stand-in needs python3 in the bed"
  # The stand-in has teeth: the foreign file is refused by it.
  has "$(inbed /usr/local/lsws/bin/openlitespeed -t)" "[ERROR]" "stand-in on a foreign configuration"
  inbed rm -f "$olsLog"
}

foreignServerRefused() {
  local j
  j=$(olsStart "$olsA" "")
  is "$(jq -r .status <<<"$j")" error "job status"
  is "$(jq -r .error <<<"$j")" "Обнаружена отдельная установка OpenLiteSpeed. Её конфигурация не изменена; сначала перенесите её сайты в панель" "error"
  is "$(inbed cat "$olsConf")" "$olsForeign" "foreign configuration"
  ! inbed test -e "$olsConf.before-zenivolta" || fail "backup written"
  is "$(olsCalls)" "" "calls of the server's programs"
  is "$(apiok sites.list | jq --arg d "$olsA" '[.[] | select(.site.domain == $d)] | length')" 0 "site recorded"
  is "$(apiok sites.form | jq -r .openlitespeed)" false "sites.form openlitespeed"
}

takenOver() {
  # The panel's marker, as an installation of its own that was cut short leaves it.
  inbed sh -c 'mkdir -p /etc/zenivolta && printf "ZENIVOLTA\n" >/etc/zenivolta/openlitespeed-owned'
  local j
  j=$(olsStart "$olsA" "")
  is "$(jq -r .status <<<"$j")" done "job status: $(jq -r .error <<<"$j")"
  has "$(jq -r .log <<<"$j")" "Проверка и запуск OpenLiteSpeed" "job log"
  is "$(inbed cat "$olsConf.before-zenivolta")" "$olsForeign" "foreign configuration kept"
  is "$(inbed stat -c %a "$olsConf.before-zenivolta")" 600 "backup mode"
  is "$(inbed head -n 1 "$olsConf")" "# ZENIVOLTA: managed OpenLiteSpeed" "managed line"
  has "$(inbed cat "$olsConf")" "  map $olsA $olsA" "map line"
  has "$(inbed cat "/usr/local/lsws/conf/zenivolta/$olsA.conf")" "address uds://run/zenivolta-php/$olsA.sock" "per-site file"
  is "$(olsCalls)" "openlitespeed -t ok
lswsctrl start ok
openlitespeed -t ok
lswsctrl restart ok" "calls: takeover test and start, then the site's test and restart"
  has "$(inbed cat "/etc/nginx/zenivolta/vhosts/$olsA.conf")" "proxy_pass http://127.0.0.1:8089;" "nginx server block"
  is "$(apiok sites.form | jq -r .openlitespeed)" true "sites.form openlitespeed"
}

secondSiteMapped() {
  local j conf
  j=$(olsStart "$olsB" ",\"aliases\":\"www.$olsB\"")
  is "$(jq -r .status <<<"$j")" done "job status: $(jq -r .error <<<"$j")"
  conf=$(inbed cat "$olsConf")
  has "$conf" "virtualhost $olsA {" "first virtual host"
  has "$conf" "virtualhost $olsB {" "second virtual host"
  has "$conf" "  map $olsB $olsB,www.$olsB" "map line with the alias"
  is "$(olsCalls | tail -n 2)" "openlitespeed -t ok
lswsctrl restart ok" "calls"
}

refusedTestPutsBack() {
  local before e calls
  before=$(olsFiles)
  calls=$(olsCalls | wc -l)
  # The first site's root goes missing: the stand-in refuses the whole configuration.
  inbed mv "/var/www/olsa/data/www/$olsA" /tmp/olsa-root
  e=$(api sites.save "{\"domain\":\"$olsB\",\"edit\":true,\"mode\":\"php\",\"php\":\"8.2\",\"backend\":\"openlitespeed\",\"aliases\":\"www.$olsB b2.$olsB\"}")
  inbed mv /tmp/olsa-root "/var/www/olsa/data/www/$olsA"
  has "$(jq -r .error <<<"$e")" "Конфигурация OpenLiteSpeed: [ERROR]" "error from the test"
  has "$(jq -r .error <<<"$e")" "vhRoot" "the stand-in's complaint"
  is "$(olsFiles)" "$before" "both files after the refusal"
  hasnt "$(olsCalls | tail -n +$((calls + 1)))" "restart" "server restarted on the refused files"
  hasnt "$(inbed cat "/etc/nginx/zenivolta/vhosts/$olsB.conf")" "b2.$olsB" "nginx server block"
}

leavingOLS() {
  local s conf
  s=$(apiok sites.save "{\"domain\":\"$olsA\",\"edit\":true,\"mode\":\"php\",\"php\":\"8.2\",\"backend\":\"\"}")
  is "$(jq -r .backend <<<"$s")" "" "back end"
  ! inbed test -e "/usr/local/lsws/conf/zenivolta/$olsA.conf" || fail "per-site file still there"
  conf=$(inbed cat "$olsConf")
  hasnt "$conf" "$olsA" "server configuration"
  has "$conf" "virtualhost $olsB {" "the other site"
  is "$(olsCalls | tail -n 2)" "openlitespeed -t ok
lswsctrl restart ok" "calls"
  # Served by nginx and PHP-FPM directly again.
  eventually olsServedByNginx
  apiok sites.delete "{\"domain\":\"$olsB\",\"files\":true}" >/dev/null
  conf=$(inbed cat "$olsConf")
  hasnt "$conf" "virtualhost" "virtual hosts after the last site"
  hasnt "$conf" "  map " "map lines after the last site"
  has "$conf" "  address 127.0.0.1:8089" "listener"
  is "$(olsCalls | tail -n 1)" "lswsctrl restart ok" "last call"
  apiok sites.delete "{\"domain\":\"$olsA\",\"files\":true}" >/dev/null
}

step "stand-in of OpenLiteSpeed's binaries beside a configuration made by hand" olsInfra
step "a server installed by hand is refused and left as it was" foreignServerRefused
step "with the panel's marker the server is taken over and the site becomes a virtual host" takenOver
if [ "$BED_LAST_RC" = 0 ]; then
  step "a second site with an alias: its virtual host and map line" secondSiteMapped
  step "a configuration the server refuses leaves both files as they were" refusedTestPutsBack
  step "a site leaving OpenLiteSpeed, then the last one deleted" leavingOLS
fi
