# A PHP site for real: created, served, suspended, given custom rules, switched to static
# and deleted through the API, checked from outside with an HTTP client; then the panel is
# killed in the middle of site jobs (at useradd, and at its own nginx -t while a site is
# created, edited and deleted).

site=bed-site.test
siteUser=bedsite # what the panel derives from the domain
siteRoot=/var/www/$siteUser/data/www/$site
sitePool=/etc/php/8.2/fpm/pool.d/zeni_bed_site_test.conf
siteSock=/run/zenivolta-php/$site.sock
siteVhost=/etc/nginx/zenivolta/vhosts/$site.conf
siteCustom=/etc/nginx/zenivolta/custom/$site.conf

# siteGet PATH [CURL ARGS...]: the site through nginx on port 80, as a browser asks for it.
siteGet() {
  web -H "Host: $site" "${@:2}" "http://127.0.0.1$1"
}
# answers PATH STATUS [TEXT] [NOT-TEXT]: the site answers PATH with that status (headers
# included in the text searched); for use with eventually.
answers() {
  local r
  r=$(siteGet "$1" -D -) || return 1
  if [ "$(status "$r")" != "$2" ]; then
    echo "$1: status $(status "$r"), want $2"
    return 1
  fi
  if [ -n "${3:-}" ]; then
    case $r in *"$3"*) ;; *)
      echo "$1: «$3» not in: $(printf '%s' "$r" | head -c 400)"
      return 1
      ;;
    esac
  fi
  if [ -n "${4:-}" ]; then
    case $r in *"$4"*)
      echo "$1: «$4» in: $(printf '%s' "$r" | head -c 400)"
      return 1
      ;;
    esac
  fi
  return 0
}
inbedExists() {
  inbed test -e "$1"
}
# waitInBed FILE TENTHS: until FILE exists in the bed, for at most TENTHS tenths of a second.
waitInBed() {
  local i
  for ((i = 0; i < $2; i++)); do
    inbedExists "$1" && return 0
    sleep 0.1
  done
  inbedExists "$1"
}

# nginx is only ever reloaded: the same master process serves from the first step to the last.
nginxMaster() {
  inbed cat /run/nginx.pid
}
nginxSameMaster() {
  running nginx || fail "nginx is not running"
  is "$(nginxMaster)" "$nginxPid" "nginx master PID"
}

phpListed() {
  local list row
  list=$(apiok php.list)
  row=$(jq -c '.[] | select(.version == "8.2")' <<<"$list")
  [ -n "$row" ] || fail "no 8.2 row in $list"
  is "$(jq -r .installed <<<"$row")" true "8.2 installed"
  is "$(jq -r .active <<<"$row")" true "8.2 FPM running"
  is "$(jq -r .default <<<"$row")" true "8.2 is the default"
  is "$(jq -c '[.[] | select(.installed)] | map(.version)' <<<"$list")" '["8.2"]' "installed versions"
}

siteCreated() {
  local job id res
  job=$(apiok sites.start "{\"domain\":\"$site\",\"mode\":\"php\",\"php\":\"8.2\"}")
  id=$(jq -r .job <<<"$job")
  [ -n "$id" ] && [ "$id" != null ] || fail "no job id: $job"
  res=$(waitjob "$id" 120)
  is "$(jq -r .result.info <<<"$res")" "Сайт сохранён" "job result"
  local row
  row=$(apiok sites.list | jq -c --arg d "$site" '.[] | select(.site.domain == $d) | .site')
  is "$(jq -r .mode <<<"$row")" php "stored mode"
  is "$(jq -r .php <<<"$row")" 8.2 "stored PHP version"
  is "$(jq -r .user <<<"$row")" "$siteUser" "owner"
  is "$(jq -r .root <<<"$row")" "$siteRoot" "root"
  inbed id -u "$siteUser" >/dev/null || fail "no system user $siteUser"
}

placeholderServed() {
  eventually answers / 200 "Сайт создан. Загрузите файлы в папку сайта."
  answers / 200 "<title>$site</title>"
}

phpRunsAsSiteUser() {
  inbed sh -c 'cat >"$1" && chown "$2:$2" "$1"' _ "$siteRoot/who.php" "$siteUser" <<'EOF'
<?php
echo posix_getpwuid(posix_geteuid())['name'], ' ', PHP_VERSION, ' ', PHP_SAPI, "\n";
EOF
  eventually answers /who.php 200
  local got
  got=$(body "$(siteGet /who.php)")
  has "$got" "$siteUser 8.2." "user and version"
  has "$got" fpm-fcgi "SAPI"
  # Its own pool: the socket the server block names, and a worker of that pool as the user.
  inbedExists "$siteSock" || fail "no socket $siteSock"
  has "$(inbed cat "$siteVhost")" "fastcgi_pass unix:$siteSock;" "server block"
  has "$(inbed ps -eo user:32,args)" "$siteUser" "FPM worker user"
  inbed ps -eo user:32,args | grep -E "^$siteUser +php-fpm: pool zeni_bed_site_test" ||
    fail "no worker of pool zeni_bed_site_test running as $siteUser"
}

suspendedServes503() {
  inbed sh -c 'echo bed-token-body >/var/www/zenivolta-acme/.well-known/acme-challenge/bed-token'
  apiok sites.suspend "{\"domain\":\"$site\",\"suspend\":true}" >/dev/null
  eventually answers / 503
  answers /who.php 503
  answers /.well-known/acme-challenge/bed-token 200 bed-token-body
  apiok sites.suspend "{\"domain\":\"$site\",\"suspend\":false}" >/dev/null
  eventually answers /who.php 200 "$siteUser 8.2."
}

suspendUnknown() {
  local e
  e=$(apierr sites.suspend '{"domain":"no-such-site.test","suspend":true}')
  is "$e" "Сайт не найден" "error"
}

customRules() {
  local before e r
  # Good rules take effect.
  apiok sites.custom.save "{\"domain\":\"$site\",\"text\":\"add_header X-Bed-Custom yes;\\n\"}" >/dev/null
  eventually answers / 200 "X-Bed-Custom: yes"
  before=$(inbed cat "$siteCustom")
  # Broken ones are refused and nothing changes.
  e=$(apierr sites.custom.save "{\"domain\":\"$site\",\"text\":\"location / { broken\\n\"}")
  case $e in "nginx -t: "*) ;; *) fail "error does not come from nginx -t: $e" ;; esac
  is "$(inbed cat "$siteCustom")" "$before" "custom file after the refusal"
  running nginx || fail "nginx stopped"
  answers / 200 "X-Bed-Custom: yes"
}

staticDropsPool() {
  local s r
  inbedExists "$sitePool" || fail "no pool file before the switch"
  s=$(apiok sites.save "{\"domain\":\"$site\",\"edit\":true,\"mode\":\"static\"}")
  is "$(jq -r .mode <<<"$s")" static "mode"
  is "$(jq -r .php <<<"$s")" "" "PHP version of a static site"
  ! inbedExists "$sitePool" || fail "pool file still there"
  hasnt "$(inbed cat "$siteVhost")" "fastcgi_pass" "server block"
  eventually answers /who.php 200 "posix_getpwuid" "$siteUser 8.2."
  answers / 200 "Сайт создан"
}

deleteWithFiles() {
  apiok sites.delete "{\"domain\":\"$site\",\"files\":true}" >/dev/null
  local f
  for f in "$siteVhost" "$sitePool" "$siteRoot" "$siteCustom"; do
    ! inbedExists "$f" || fail "$f still there"
  done
  inbedExists "/var/www/$siteUser" || fail "the owner's home went with the site"
  is "$(apiok sites.list | jq --arg d "$site" '[.[] | select(.site.domain == $d)] | length')" 0 "listed sites"
  eventually answers / 200 "" "Сайт создан"
  running nginx || fail "nginx stopped"
}

# The panel dies in the middle of a site job: useradd is held until the panel is dead.
killedMidJob() {
  inbed sh -c 'cat >/usr/local/sbin/useradd && chmod 0755 /usr/local/sbin/useradd' <<'EOF'
#!/bin/sh
touch /run/bed-useradd-started
while [ -e /run/bed-hold ]; do sleep 0.2; done
exec /usr/sbin/useradd "$@"
EOF
  inbed touch /run/bed-hold
  local job id
  job=$(apiok sites.start '{"domain":"bed-kill.test","mode":"php"}')
  id=$(jq -r .job <<<"$job")
  waitInBed /run/bed-useradd-started 100 || fail "the job never reached useradd"
  stopPanel
  inbed rm -f /run/bed-hold /usr/local/sbin/useradd
  restartPanel
  local j
  j=$(apiok jobs.get "{\"id\":\"$id\"}")
  is "$(jq -r .status <<<"$j")" error "status after the restart"
  is "$(jq -r .error <<<"$j")" "Панель была перезапущена. Проверьте состояние службы и повторите операцию." "error"
  # The state file is whole and still knows what it knew before the kill.
  local st
  st=$(inbed cat /usr/local/zenivolta/etc/state.json)
  jq -e . <<<"$st" >/dev/null || fail "state.json does not parse"
  is "$(jq -r '[.sites // [] | .[] | .domain] | index("bed-kill.test")' <<<"$st")" null "half-made site recorded"
  jq -e '.settings.admin_hash | length > 0' <<<"$st" >/dev/null || fail "admin hash lost"
  inbed cat /usr/local/zenivolta/var/jobs.json | jq -e --arg id "$id" '.[$id].status == "error"' >/dev/null ||
    fail "jobs.json does not hold the failed job"
}

# The panel is SIGKILLed while its own "nginx -t" runs in the middle of a site change: a
# wrapper first on the search path holds the test until the panel is dead. After the restart
# the site is whole or wholly gone, and nginx accepts its configuration.
crash=bed-crash.test
crashUser=bedcrash
crashPool=/etc/php/8.2/fpm/pool.d/zeni_bed_crash_test.conf
crashVhost=/etc/nginx/zenivolta/vhosts/$crash.conf
crashCustom=/etc/nginx/zenivolta/custom/$crash.conf

holdNginxTest() {
  inbed sh -c 'cat >/usr/local/sbin/nginx && chmod 0755 /usr/local/sbin/nginx' <<'EOF'
#!/bin/sh
if [ "$1" = "-t" ] && [ -e /run/bed-nginx-hold ]; then
  touch /run/bed-nginx-held
  while [ -e /run/bed-nginx-hold ]; do sleep 0.2; done
fi
exec /usr/sbin/nginx "$@"
EOF
  inbed rm -f /run/bed-nginx-held
  inbed touch /run/bed-nginx-hold
}
# killAtNginxTest: waits for the panel to reach the held test, kills it, lets the test go and
# starts the panel again (which sets the interrupted site right before it answers).
killAtNginxTest() {
  waitInBed /run/bed-nginx-held 300 || fail "the panel never reached nginx -t"
  stopPanel
  inbed rm -f /run/bed-nginx-hold /usr/local/sbin/nginx
  restartPanel
}
crashSiteRow() {
  apiok sites.list | jq -c --arg d "$crash" '.[] | select(.site.domain == $d) | .site'
}
# crashAnswers PATH STATUS [TEXT]: for use with eventually.
crashAnswers() {
  local r
  r=$(web -H "Host: $crash" -D - "http://127.0.0.1$1") || return 1
  [ "$(status "$r")" = "$2" ] || return 1
  [ -z "${3:-}" ] || case $r in *"$3"*) ;; *) return 1 ;; esac
}
recoveryNoticed() {
  local n
  n=$(apiok notices.list | jq -c --arg k "siterecover:$crash" '[.[] | select(.key == $k)] | .[0]')
  [ "$n" != null ] || fail "no notice siterecover:$crash"
  has "$(jq -r .text <<<"$n")" "$1" "notice text"
  has "$(inbed tail -n 5 /usr/local/zenivolta/var/ops.jsonl)" "\"object\":\"$crash\"" "ops journal"
  is "$(inbed cat /usr/local/zenivolta/var/site-intents.json)" "[]" "intents after the restart"
}
# A whole PHP site: listed, its block and pool on disk, PHP answering as its user.
crashSiteWhole() {
  local row
  row=$(crashSiteRow)
  is "$(jq -r .mode <<<"$row")" php "stored mode"
  inbedExists "$crashPool" || fail "no pool $crashPool"
  has "$(inbed cat "$crashVhost")" "fastcgi_pass unix:/run/zenivolta-php/$crash.sock;" "server block"
  eventually crashAnswers /who.php 200 "$crashUser 8.2."
}

# Wholly gone: not listed, none of its configuration files left, nginx content.
crashSiteGone() {
  is "$(crashSiteRow)" "" "site listed"
  local f
  for f in "$crashVhost" "$crashPool" "$crashCustom"; do
    ! inbedExists "$f" || fail "$f left behind"
  done
  inbed /usr/sbin/nginx -t
}

killedDuringCreate() {
  holdNginxTest
  local id
  id=$(apiok sites.start "{\"domain\":\"$crash\",\"user\":\"$crashUser\",\"mode\":\"php\",\"php\":\"8.2\"}" | jq -r .job)
  killAtNginxTest
  is "$(apiok jobs.get "{\"id\":\"$id\"}" | jq -r .status)" error "job after the restart"
  crashSiteGone
  recoveryNoticed "удалены"
  # The owner and the placeholder stay for the next attempt, which goes through.
  id=$(apiok sites.start "{\"domain\":\"$crash\",\"user\":\"$crashUser\",\"mode\":\"php\",\"php\":\"8.2\"}" | jq -r .job)
  waitjob "$id" 120 >/dev/null
  inbed sh -c 'printf "%s" "$2" >"$1/who.php" && chown "$3:$3" "$1/who.php"' _ \
    "/var/www/$crashUser/data/www/$crash" \
    '<?php echo posix_getpwuid(posix_geteuid())["name"], " ", PHP_VERSION;' "$crashUser"
  crashSiteWhole
}

killedDuringEdit() {
  holdNginxTest
  apiok notices.clear >/dev/null
  local id
  id=$(apiok sites.start "{\"domain\":\"$crash\",\"edit\":true,\"mode\":\"static\"}" | jq -r .job)
  killAtNginxTest
  is "$(apiok jobs.get "{\"id\":\"$id\"}" | jq -r .status)" error "job after the restart"
  crashSiteWhole
  inbed /usr/sbin/nginx -t
  recoveryNoticed "применены заново"
}

killedDuringDelete() {
  holdNginxTest
  apiok notices.clear >/dev/null
  # The answer never comes: the panel dies under the request.
  api sites.delete "{\"domain\":\"$crash\",\"files\":false}" >/dev/null 2>&1 &
  local pending=$!
  killAtNginxTest
  wait "$pending" || true
  crashSiteWhole
  inbed /usr/sbin/nginx -t
  recoveryNoticed "применены заново"
  # Deleting it afterwards removes it wholly.
  apiok sites.delete "{\"domain\":\"$crash\",\"files\":true}" >/dev/null
  crashSiteGone
}

# Accounts of the system itself never become site owners: the web server's user would join
# their groups.
systemAccountsRefused() {
  local u e id j i groups
  for u in root daemon bin nobody; do
    e=$(apierr users.create "{\"name\":\"$u\"}")
    is "$e" "Пользователь $u — системная учётная запись сервера и не может быть владельцем сайта. Укажите другое имя" "users.create $u"
  done
  id=$(apiok sites.start '{"domain":"bed-owner.test","mode":"static","user":"sys"}' | jq -r .job)
  for ((i = 0; i < 60; i++)); do
    j=$(apiok jobs.get "{\"id\":\"$id\"}")
    [ "$(jq -r .status <<<"$j")" != running ] && break
    sleep 0.5
  done
  is "$(jq -r .status <<<"$j")" error "sites.start with owner sys"
  has "$(jq -r .error <<<"$j")" "системная учётная запись" "job error"
  groups=$(inbed id -nG www-data)
  for u in root daemon bin sys nogroup; do
    case " $groups " in *" $u "*) fail "www-data joined group $u: $groups" ;; esac
  done
  ! inbedExists /var/www/root || fail "/var/www/root was made"
}

# Whatever happened before, later scenarios get a running panel and a session.
panelBack() {
  inbed rm -f /run/bed-hold /usr/local/sbin/useradd /run/bed-nginx-hold /usr/local/sbin/nginx
  inbed kill -0 "$BED_PANEL_PID" 2>/dev/null || restartPanel
  apiok me >/dev/null
}

nginxPid=$(nginxMaster)
step "php.list shows 8.2 installed, running and default" phpListed
step "sites.start creates $site in PHP mode, job done" siteCreated
if [ "$BED_LAST_RC" = 0 ]; then
  step "placeholder page served over HTTP" placeholderServed
  step "PHP runs as $siteUser through its own pool socket" phpRunsAsSiteUser
  step "suspended site answers 503, ACME challenge still served" suspendedServes503
  step "custom rules applied; broken rules refused, site keeps serving" customRules
  step "switching to static mode removes the pool" staticDropsPool
  step "sites.delete with files removes server block, pool and root" deleteWithFiles
fi
step "sites.suspend of an unknown site refused" suspendUnknown
step "panel killed during a site job: job failed after restart, state.json intact" killedMidJob
step "killed at nginx -t while creating a site: after the restart it is wholly gone" killedDuringCreate
if [ "$BED_LAST_RC" = 0 ]; then
  step "killed at nginx -t while editing a site: after the restart it is whole as stored" killedDuringEdit
  step "killed at nginx -t while deleting a site: after the restart it is whole as stored" killedDuringDelete
fi
step "system accounts refused as site owners" systemAccountsRefused
step "panel running with a session for what follows" panelBack
step "nginx kept running throughout (one master, reloaded only)" nginxSameMaster
