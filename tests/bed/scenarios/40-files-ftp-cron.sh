# The file manager, FTP and cron for real: uploads and downloads through the panel with
# curl, links a site user planted, an FTP account logging in with a real client (each login
# costs ~4.5 s of argon2id, a refused one ~10 s), and a panel-made cron job firing at the
# next minute (one cron check per run).

fuser=bedfiles
fhome=/var/www/$fuser
fsub=$fhome/data/www/sub

# filesCurl ARGS...: curl against the panel with the session, as the console's requests go.
filesCurl() {
  outside curl -sS --noproxy '*' -k --max-time 60 -b "$BED_WORK/cookies" "$@"
}

filesUser() {
  apiok users.create "{\"name\":\"$fuser\"}" >/dev/null
  inbed id "$fuser" >/dev/null
  apiok files.mkdir "{\"path\":\"$fhome/data/www\",\"name\":\"sub\"}" >/dev/null
  is "$(inbed stat -c %U "$fsub")" "$fuser" "owner of the new folder"
}

filesUpload() {
  head -c 300000 /dev/urandom >"$BED_WORK/up.bin"
  local r
  # A small body: the refusal comes before a large body is read, and closing on unread bytes
  # resets the connection before curl sees the answer.
  printf 'x' >"$BED_WORK/small.bin"
  r=$(filesCurl -w '\n%{http_code}' -F "file=@$BED_WORK/small.bin;filename=up.bin" \
    "$BED_PANEL/api/files/upload?path=$fsub")
  is "$(status "$r")" 400 "upload without the guard header"
  r=$(filesCurl -H 'X-Zenivolta: 1' -F "file=@$BED_WORK/up.bin;filename=../../up.bin" \
    "$BED_PANEL/api/files/upload?path=$fsub")
  is "$r" '{"ok":true,"data":1}' "upload answer"
  is "$(inbed stat -c %U "$fsub/up.bin")" "$fuser" "owner of the uploaded file"
  is "$(inbed sha256sum "$fsub/up.bin" | cut -d' ' -f1)" \
    "$(sha256sum "$BED_WORK/up.bin" | cut -d' ' -f1)" "uploaded bytes"
}

filesDownload() {
  local r lm
  r=$(filesCurl -D "$BED_WORK/h" -o "$BED_WORK/part" -w '%{http_code}' -H 'Range: bytes=1000-1999' \
    "$BED_PANEL/api/files/download?path=$fsub/up.bin")
  is "$r" 206 "ranged download"
  cmp "$BED_WORK/part" <(tail -c +1001 "$BED_WORK/up.bin" | head -c 1000) || fail "ranged bytes differ"
  lm=$(grep -i '^last-modified:' "$BED_WORK/h" | cut -d' ' -f2- | tr -d '\r')
  r=$(filesCurl -o /dev/null -w '%{http_code}' -H "If-Modified-Since: $lm" \
    "$BED_PANEL/api/files/download?path=$fsub/up.bin")
  is "$r" 304 "conditional download"
}

# A site user plants links and waits for root to write or read through them.
filesAttacks() {
  local before r
  before=$(inbed sha256sum /etc/passwd)
  inbed runuser -u "$fuser" -- ln -s /etc/passwd "$fsub/passwd"
  r=$(filesCurl -H 'X-Zenivolta: 1' -F "file=@$BED_WORK/up.bin;filename=passwd" \
    "$BED_PANEL/api/files/upload?path=$fsub")
  is "$r" '{"ok":true,"data":1}' "upload over a planted link"
  is "$(inbed sha256sum /etc/passwd)" "$before" "/etc/passwd after the upload"
  inbed test ! -L "$fsub/passwd" || fail "the link is still there"

  inbed runuser -u "$fuser" -- ln -s /etc "$fsub/etc-link"
  apiok files.compress "{\"paths\":[\"$fsub/etc-link\"],\"name\":\"leak.zip\"}" >/dev/null
  if inbed unzip -l "$fsub/leak.zip" | grep -q 'etc-link/passwd'; then fail "zip followed the link to /etc"; fi
  apiok files.compress "{\"paths\":[\"$fsub/etc-link\"],\"name\":\"leak.tar.gz\"}" >/dev/null
  if inbed tar -tzf "$fsub/leak.tar.gz" | grep -q 'passwd'; then fail "tar followed the link to /etc"; fi

  # A tar that writes through the link already in the target, unpacked by the panel.
  inbed sh -c "mkdir -p /tmp/evil/etc-link && echo 'evil:x:0:0::/:/bin/sh' >/tmp/evil/etc-link/passwd \
    && tar -C /tmp/evil -cf $fsub/evil.tar etc-link/passwd && chown $fuser $fsub/evil.tar"
  apierr files.extract "{\"path\":\"$fsub/evil.tar\"}" >/dev/null
  is "$(inbed sha256sum /etc/passwd)" "$before" "/etc/passwd after extracting"
  is "$(apierr files.read '{"path":"/dev/zero"}')" "Это не текстовый файл" "reading /dev/zero"
}

ftpServerUp() {
  # What the setup command's FTP step writes, until this build has that command.
  inbed sh -c 'set -e
    mkdir -p /etc/pure-ftpd/conf /etc/pure-ftpd/auth /run/pure-ftpd
    cd /etc/pure-ftpd/conf
    echo yes >ChrootEveryone; echo /etc/pure-ftpd/pureftpd.pdb >PureDB
    echo "30000 30100" >PassivePortRange; echo 1000 >MinUID; echo 1 >TLS
    echo yes >NoAnonymous; echo no >UnixAuthentication; echo no >PAMAuthentication
    rm -f /etc/pure-ftpd/auth/65unix /etc/pure-ftpd/auth/70pam
    ln -sfn ../conf/PureDB /etc/pure-ftpd/auth/50puredb
    touch /etc/pure-ftpd/pureftpd.passwd; chmod 600 /etc/pure-ftpd/pureftpd.passwd
    pure-pw mkdb /etc/pure-ftpd/pureftpd.pdb -f /etc/pure-ftpd/pureftpd.passwd
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
      -subj /CN=srv.bed.test -keyout /tmp/ftp.key -out /tmp/ftp.crt 2>/dev/null
    cat /tmp/ftp.key /tmp/ftp.crt >/etc/ssl/private/pure-ftpd.pem
    chmod 600 /etc/ssl/private/pure-ftpd.pem'
  inbed sh -c 'STANDALONE_OR_INETD=standalone setsid /usr/sbin/pure-ftpd-wrapper </dev/null >/dev/null 2>&1 &'
  eventually inbed pgrep -x pure-ftpd
  is "$(apiok ftp.list | jq -r .active)" true "ftp.list active"
}

# ftp USER PASS PATH [CURL ARGS...]: a real FTP client from outside.
ftp() {
  outside curl -sS --max-time 60 -u "$1:$2" "${@:4}" "ftp://127.0.0.1$3"
}

ftpAccount() {
  local pw out port
  pw=$(apiok ftp.create "{\"name\":\"bed.ftp\",\"owner\":\"$fuser\",\"home\":\"data/www/ftp\"}" | jq -r .password)
  [ ${#pw} = 14 ] || fail "generated password: $pw"
  inbed test -d "$fhome/data/www/ftp" || fail "the missing home was not created"
  is "$(inbed stat -c '%U %a' "$fhome/data/www/ftp")" "$fuser 750" "home owner and mode"
  echo "über FTP" >"$BED_WORK/ftp.txt"
  # Explicit TLS, passive mode: the upload lands as the site user, on a port of the range.
  out=$(ftp bed.ftp "$pw" /ftp.txt --ssl-reqd -k -v -T "$BED_WORK/ftp.txt" 2>&1)
  # "229 Entering Extended Passive Mode (|||30042|)", or "227 ... (127,0,0,1,117,58)".
  port=$(grep -oE '\(\|\|\|[0-9]+\|\)' <<<"$out" | grep -oE '[0-9]+' | head -n 1 || true)
  if [ -z "$port" ]; then
    port=$(grep -oE '227 Entering Passive Mode \([0-9,]+\)' <<<"$out" | grep -oE '[0-9]+,[0-9]+\)' |
      tr -d ')' | awk -F, '{print $1 * 256 + $2}' | head -n 1 || true)
  fi
  [ -n "$port" ] || fail "no passive port in: $out"
  [ "$port" -ge 30000 ] && [ "$port" -le 30100 ] || fail "passive port $port outside 30000-30100"
  is "$(inbed stat -c %U "$fhome/data/www/ftp/ftp.txt")" "$fuser" "owner of the FTP upload"
  if ftp bed.ftp "$pw" /etc/passwd -o /dev/null 2>/dev/null; then fail "read /etc/passwd over FTP"; fi
  if ftp bed.ftp "$pw" /../../sub/up.bin -o /dev/null 2>/dev/null; then fail "left the home over FTP"; fi
  keep ftpPass "$pw"
}

ftpPasswordAndDelete() {
  apiok ftp.password '{"name":"bed.ftp","password":"new password 1"}' >/dev/null
  ftp bed.ftp "new password 1" / -l >/dev/null
  apiok ftp.delete '{"name":"bed.ftp"}' >/dev/null
  if ftp bed.ftp "new password 1" / -l >/dev/null 2>&1; then fail "deleted account still logs in"; fi
  is "$(apiok ftp.list | jq '[.rows[] | select(.name == "bed.ftp")] | length')" 0 "listed after delete"
}

cronFires() {
  inbed sh -c 'pgrep -x cron >/dev/null || cron </dev/null >/dev/null 2>&1'
  local job want
  job=$(apiok cron.save "{\"user\":\"$fuser\",\"schedule\":\"* * * * *\",\"command\":\"date +%F > $fhome/cron-date\",\"comment\":\"bed\",\"enabled\":true}")
  want=$(printf '%s\n' '# ZENIVOLTA: crontab управляется панелью, правки вручную будут перезаписаны' \
    'SHELL=/bin/bash' 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' '# bed' \
    "* * * * * date +\\%F > $fhome/cron-date")
  is "$(inbed crontab -u "$fuser" -l)" "$want" "installed crontab"
  is "$(apiok cron.run "{\"id\":\"$(jq -r .id <<<"$job")\"}" | jq -r .output)" "" "run now"
  inbed rm -f "$fhome/cron-date"
  local i
  for ((i = 0; i < 75; i++)); do
    inbed test -s "$fhome/cron-date" && break
    sleep 1
  done
  is "$(inbed cat "$fhome/cron-date")" "$(inbed date +%F)" "what the job wrote"
  is "$(inbed stat -c %U "$fhome/cron-date")" "$fuser" "the job ran as"
  is "$(apiok cron.run "{\"id\":\"$(jq -r .id <<<"$job")\"}" | jq -r .error)" null "no error"
  out=$(apiok cron.save "{\"user\":\"$fuser\",\"schedule\":\"@reboot\",\"command\":\"id -un\",\"enabled\":false}")
  is "$(apiok cron.run "{\"id\":\"$(jq -r .id <<<"$out")\"}" | jq -r .output)" "$fuser" "run now as the user"
  apiok cron.delete "{\"id\":\"$(jq -r .id <<<"$job")\"}" >/dev/null
  apiok cron.delete "{\"id\":\"$(jq -r .id <<<"$out")\"}" >/dev/null
  if inbed crontab -u "$fuser" -l >/dev/null 2>&1; then fail "crontab kept after the last job"; fi
}

step "site user $fuser with a folder made through the file manager" filesUser
if [ "$BED_LAST_RC" = 0 ]; then
  step "upload: guard header required, file given to the site user" filesUpload
  step "download: a range answers 206 with those bytes, If-Modified-Since 304" filesDownload
  step "planted links: upload, zip, tar and extraction stay off /etc; /dev/zero refused" filesAttacks
  step "Pure-FTPd up with the panel's settings" ftpServerUp
  if [ "$BED_LAST_RC" = 0 ]; then
    step "FTP account: TLS login, upload as the site user, passive range, locked in its home" ftpAccount
    step "FTP password change logs in; a deleted account is refused" ftpPasswordAndDelete
  fi
  step "cron job: exact crontab, fires at the next minute as the site user" cronFires
fi
