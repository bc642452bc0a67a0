# The setup command on a fresh root: the bed so far is thrown away and a new overlay of the
# cached root is entered, with only rsyslog and php-fpm running. "zenivolta setup 8.2" then
# configures nginx, MariaDB, Pure-FTPd, BIND, cron, phpMyAdmin (copied from the host's
# Debian package, as the bed cannot download a release), opens the firewall (the ufw
# stand-in) and installs the panel's unit (the systemctl stand-in runs its ExecStart), so the
# panel that answers afterwards is the one the unit started. A second run changes no file,
# a bad word changes nothing, and without systemd the unit step says it was skipped.

setupHome=/usr/local/zenivolta

setupPrepare() {
  isolated
  startServices
  installPanel
  setPassword  # before the unit starts the panel, which reads it once
  local t
  for t in systemctl ufw; do
    inbed sh -c 'cat >"/usr/local/sbin/$1" && chmod 0755 "/usr/local/sbin/$1"' _ "$t" \
      <"$ZV_SRC/tests/bed/stand-ins/$t"
  done
  inbed mkdir -p /run/systemd/system
  [ -f /usr/share/phpmyadmin/index.php ] || fail "the host has no /usr/share/phpmyadmin (package phpmyadmin)"
  tar -C /usr/share -chf - phpmyadmin | inbed sh -c "mkdir -p $setupHome/www && tar -C $setupHome/www -xf -"
  # Debian reads its configuration from /etc/phpmyadmin; a release reads its own folder's.
  inbed sed -i "s#'configFile' => '/etc/phpmyadmin/config.inc.php'#'configFile' => ROOT_PATH . 'config.inc.php'#" \
    "$setupHome/www/phpmyadmin/libraries/vendor_config.php"
}

# Every file setup may touch, with its mode and owner: the proof that a run changed nothing.
setupFiles() {
  inbed sh -c 'find /etc /var/www /var/backups "$1/etc" "$1/www" "$1/bin" -xdev -type f \
      ! -name state.json -print0 | sort -z | xargs -0 stat -c "%a %U:%G %n" ;
    find /etc /var/www "$1/etc" "$1/www" -xdev -type f ! -name state.json -print0 | sort -z |
      xargs -0 sha256sum' _ "$setupHome"
}

setupAnswers() {
  local i
  for ((i = 0; i < 150; i++)); do
    outside curl -sk --noproxy '*' --max-time 2 -o /dev/null "$BED_PANEL/" && return 0
    sleep 0.2
  done
  fail "the panel does not answer on $BED_PANEL; $(inbed tail -n 20 /var/log/zenivolta.log)"
}

setupFirst() {
  local out rc=0 bad
  out=$(inbed timeout 900 "$setupHome/zenivolta" -listen 127.0.0.1:3333 setup 8.2 2>&1) || rc=$?
  printf '%s\n' "$out"
  is "$rc" 0 "setup exit status"
  is "$(printf '%s\n' "$out" | head -n 1)" "Настройка сервера:" "first line"
  bad=$(printf '%s\n' "$out" | sed 1d | grep -v '… готово$' || true)
  [ -z "$bad" ] || fail "steps not done: $bad"
  for s in nginx "FTP (pure-ftpd)" "DNS-сервер BIND" MariaDB cron "PHP 8.2 (несколько минут)" \
    phpMyAdmin файрвол "служба zenivolta"; do
    has "$out" "• $s… готово" "step $s"
  done
  local p
  for p in nginx mariadbd named pure-ftpd cron php-fpm8.2; do
    running "$p" || fail "$p is not running"
  done
  inbed nginx -t
  is "$(inbed cat /etc/tmpfiles.d/zenivolta.conf)" "d /run/zenivolta-php 0755 root root -
d /var/log/zenivolta 0755 root root -
d /var/log/zenivolta/sites 0755 root root -" "tmpfiles"
  has "$(inbed cat /etc/logrotate.d/zenivolta)" "    copytruncate" "logrotate"
  is "$(inbed mariadb -N -e 'SELECT 1')" 1 "MariaDB answers"
  is "$(inbed mariadb -N -e "SHOW DATABASES LIKE 'test'")" "" "test database dropped"
  is "$(inbed head -n 1 /etc/bind/named.conf.options)" "// ZENIVOLTA" "BIND options"
  inbed named-checkconf
  inbed test -f "$setupHome/www/phpmyadmin/config.inc.php" || fail "no phpMyAdmin configuration"
  has "$(inbed cat /var/log/bed-ufw.log)" "allow 53/udp" "firewall rules"
  has "$(inbed cat /etc/systemd/system/zenivolta.service)" \
    "ExecStart=$setupHome/zenivolta -listen 127.0.0.1:3333" "unit keeps -listen"
  inbed systemd-analyze verify /etc/systemd/system/zenivolta.service
  setupAnswers
  keep BED_PANEL_PID "$(inbed cat /run/bed-unit-zenivolta.pid)"
  is "$(inbed cat "$setupHome/etc/state.json" | jq -r .settings.default_php)" 8.2 "default PHP"
}


setupAgain() {
  local before out rc=0
  before=$(setupFiles)
  out=$(inbed timeout 900 "$setupHome/zenivolta" -listen 127.0.0.1:3333 setup 8.2 2>&1) || rc=$?
  printf '%s\n' "$out"
  is "$rc" 0 "second setup exit status"
  [ "$(setupFiles)" = "$before" ] || {
    diff <(printf '%s\n' "$before") <(setupFiles) | head -n 20
    fail "the second run changed files"
  }
  setupAnswers
  keep BED_PANEL_PID "$(inbed cat /run/bed-unit-zenivolta.pid)"
  login  # the restart ended the session
}

setupBadWord() {
  local before w out rc
  before=$(setupFiles)
  for w in 9.9 "8.2;reboot" ""; do
    rc=0
    out=$(inbed "$setupHome/zenivolta" -listen 127.0.0.1:3333 setup "$w" 2>&1) || rc=$?
    is "$rc" 1 "exit status for «$w»"
    has "$out" "Настройка не завершена: неизвестная версия PHP" "error for «$w»"
    hasnt "$out" "•" "a step ran for «$w»"
  done
  is "$(setupFiles)" "$before" "files after the bad words"
}

# Without systemd the unit is not installed, and the output says so instead of "готово".
setupNoSystemd() {
  local out rc=0
  inbed rm -rf /run/systemd/system
  out=$(inbed "$setupHome/zenivolta" -listen 127.0.0.1:3333 setup none 2>&1) || rc=$?
  printf '%s\n' "$out"
  is "$rc" 0 "exit status"
  has "$out" "• служба zenivolta… пропущено: systemd не найден, служба zenivolta не установлена" "unit step"
  hasnt "$out" "PHP" "PHP step with none"
  inbed mkdir -p /run/systemd/system
}

freshBed
must "setup: a fresh overlay entered, stand-ins and phpMyAdmin files in place" enterBed
must "setup: the fresh bed isolated, rsyslog and php-fpm running, the panel binary copied" setupPrepare
must "setup: zenivolta setup 8.2 configures every service; the unit's panel answers" setupFirst
must "setup: login to the panel the unit started" login
step "setup: a bad word is refused and changes nothing" setupBadWord
step "setup: a second run changes no file" setupAgain
step "setup: without systemd the unit step says it was skipped" setupNoSystemd
