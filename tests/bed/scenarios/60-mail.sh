# Mail for real: the panel sets up Postfix, Dovecot and OpenDKIM as a job, a box made through the
# API receives mail on port 25 over LMTP, sends through 587 with STARTTLS and AUTH (signed by
# OpenDKIM with the domain's key), and reads it over IMAPS; a refused configuration test restores
# every file. Mail setup wants systemd: for this scenario the bed gets "/run/systemd/system" and a
# systemctl stand-in first on the search path that drives the init scripts (and a ufw that reports
# itself active); both record their calls. Everything else is the distribution's own.

mailHost=mail.bed-mail.test
mailDomain=bed-mail.test
mailIP=192.0.2.10
mailPass1='first-password-1234'
mailPass2='second-password-5678'
mailHome=/var/vmail/zenivolta/$mailDomain/info
mailFiles="/etc/postfix/main.cf /etc/postfix/master.cf /etc/dovecot/dovecot.conf /etc/opendkim.conf
  /etc/postfix/zenivolta/domains /etc/postfix/zenivolta/boxes /etc/postfix/zenivolta/aliases
  /etc/postfix/zenivolta/senders /etc/dovecot/zenivolta-users /etc/opendkim/zenivolta/key.table
  /etc/opendkim/zenivolta/sign.table"

# smtp ARGS...: swaks from inside the bed to the bed's own address (never loopback, which
# mynetworks trusts); the whole dialogue, whatever the outcome.
smtp() {
  inbed swaks --server "$mailIP" --helo outside.example --timeout 20 "$@" 2>&1 || true
}
# submit FROM TO SUBJECT [CURL ARGS...]: port 587 as a mail client (the bed's swaks has no TLS
# library, curl has); the dialogue with the server's answers ("< 250 ...").
submit() {
  printf 'From: <%s>\r\nTo: <%s>\r\nDate: %s\r\nSubject: %s\r\n\r\nhello\r\n' "$1" "$2" \
    "$(date -R)" "$3" >"$BED_WORK/message.eml"
  outside curl -v --noproxy '*' -k --max-time 20 "smtp://$mailIP:587" --mail-from "$1" \
    --mail-rcpt "$2" -T "$BED_WORK/message.eml" "${@:4}" 2>&1 || true
}
auth() { echo --ssl-reqd --login-options AUTH=PLAIN -u "$1:$2"; }
imap() { # imap USER PASSWORD [PATH [CURL ARGS...]]: IMAPS on 993 as a mail client
  outside curl -sS --noproxy '*' -k --max-time 20 -u "$1:$2" "imaps://$mailIP/${3:-}" "${@:4}"
}
delivered() { # delivered COUNT: that many messages in the box's Maildir
  [ "$(inbed find "$mailHome/Maildir/new" "$mailHome/Maildir/cur" -type f | wc -l)" = "$1" ]
}
fileState() { # the generated files' modes, owners and contents, one line each
  inbed sh -c 'for f in "$@"; do if [ -e "$f" ]; then echo "$(stat -c "%a %U:%G" "$f") $(sha256sum <"$f") $f"; else echo "missing $f"; fi; done' _ $mailFiles
}

mailInfra() {
  inbed ip -o addr show | grep -q " $mailIP/" || {
    inbed ip link add zvmail0 type dummy 2>/dev/null || inbed ip link add zvmail0 type bridge
    inbed ip addr add "$mailIP/24" dev zvmail0
    inbed ip link set zvmail0 up
  }
  for t in systemctl ufw; do
    inbed sh -c 'cat >"/usr/local/sbin/$1" && chmod 0755 "/usr/local/sbin/$1"' _ "$t" <"$ZV_SRC/tests/bed/stand-ins/$t"
  done
  inbed mkdir -p /run/systemd/system
  inbed sh -c 'grep -q "$1" /etc/hosts || echo "$2 $1" >>/etc/hosts' _ "$mailHost" "$mailIP"
  # The panel learns at start whether the host runs systemd.
  stopPanel
  restartPanel
}
step "mail: bed address, systemctl and ufw stand-ins, panel restarted" mailInfra

foreignRefused() {
  local id
  id=$(apiok mail.setup "{\"hostname\":\"$mailHost\"}" | jq -r .job)
  if waitjob "$id" 60 >"$BED_WORK/job.json" 2>"$BED_WORK/job.err"; then fail "setup ran"; fi
  has "$(cat "$BED_WORK/job.err")" "Уже установлена почтовая служба postconf" "setup on a host with Postfix"
  inbed test ! -e /etc/zenivolta/mail-owned
  # As after an earlier setup by the panel: the installed mail software is its own.
  inbed sh -c 'mkdir -p /etc/zenivolta && printf "ZENIVOLTA\n" >/etc/zenivolta/mail-owned && chmod 600 /etc/zenivolta/mail-owned'
}
step "mail: foreign mail software refused without the panel's marker" foreignRefused

mailSetup() {
  local id
  id=$(apiok mail.setup "{\"hostname\":\"$mailHost\"}" | jq -r .job)
  waitjob "$id" 300 >/dev/null
  local list
  list=$(apiok mail.list)
  is "$(jq -r '[.ready, .smtp, .imap, .dkim] | map(tostring) | join(" ")' <<<"$list")" "true true true true" "ready and services"
  inbed postfix check
  inbed doveconf -n >/dev/null
  inbed opendkim -n -x /etc/opendkim.conf
  has "$(inbed cat /var/log/bed-systemctl.log)" "mask postfix" "services masked before the installation"
  has "$(inbed cat /var/log/bed-systemctl.log)" "enable --now postfix" "services enabled"
  is "$(inbed cat /var/log/bed-ufw.log | grep allow | tr '\n' ' ')" "allow 25/tcp allow 587/tcp allow 993/tcp " "ports opened"
  is "$(inbed stat -c '%a %U:%G' /etc/dovecot/zenivolta-users)" "640 root:dovecot" "users file"
  is "$(inbed stat -c '%a %U' /var/vmail/zenivolta)" "750 zenimail" "mail store"
  has "$(outside sh -c "openssl s_client -connect $mailIP:993 </dev/null 2>/dev/null | openssl x509 -noout -subject")" \
    "$mailHost" "IMAPS certificate"
  if outside bash -c "exec 3<>/dev/tcp/$mailIP/143" 2>/dev/null; then fail "plain IMAP on 143 answers"; fi
}
step "mail: setup job; postfix check, doveconf, opendkim -n; 993 TLS, 143 closed" mailSetup

mailAccounts() {
  apiok mail.domain.add "{\"name\":\"$mailDomain\"}" >/dev/null
  local out
  out=$(apiok mail.box.save "{\"address\":\"info@$mailDomain\",\"password\":\"$mailPass1\"}")
  is "$(jq -r .password <<<"$out")" "$mailPass1" "password answered"
  apiok mail.box.save "{\"address\":\"other@$mailDomain\",\"password\":\"$mailPass2\"}" >/dev/null
  apiok mail.alias.save "{\"address\":\"sales@$mailDomain\",\"target\":\"info@$mailDomain\"}" >/dev/null
  is "$(inbed stat -c '%a %U' "$mailHome/Maildir/new")" "700 zenimail" "Maildir"
  local key=/etc/opendkim/zenivolta/keys/$mailDomain.key
  is "$(inbed stat -c '%a %U' "$key")" "600 opendkim" "DKIM key"
}
step "mail: domain, two boxes and an alias through the API" mailAccounts

mailInbound() {
  local out
  out=$(smtp --port 25 --from sender@outside.example --to "info@$mailDomain" --header "Subject: inbound one")
  has "$out" "<-  250 2.0.0 Ok: queued" "delivery to the box"
  out=$(smtp --port 25 --from sender@outside.example --to "sales@$mailDomain" --header "Subject: via alias")
  has "$out" "<-  250 2.0.0 Ok: queued" "delivery to the alias"
  eventually delivered 2
  is "$(inbed sh -c "stat -c %U $mailHome/Maildir/new/* | sort -u")" zenimail "owner of delivered mail"
  out=$(smtp --port 25 --from sender@outside.example --to "nobody@$mailDomain")
  has "$out" "<** 550" "unknown user"
  out=$(smtp --port 25 --from sender@outside.example --to "someone@foreign.example")
  has "$out" "Relay access denied" "foreign domain"
}
step "mail: port 25 delivers over LMTP to the box and its alias; 550 and no relay" mailInbound

mailSubmission() {
  local out
  out=$(submit "info@$mailDomain" "info@$mailDomain" plain)
  has "$out" "< 530" "without STARTTLS"
  out=$(submit "info@$mailDomain" "info@$mailDomain" wrong $(auth "info@$mailDomain" wrong-password-000))
  has "$out" "< 535" "wrong password"
  out=$(submit "other@$mailDomain" "info@$mailDomain" stranger $(auth "info@$mailDomain" "$mailPass1"))
  has "$out" "< 553" "another box as sender"
  out=$(submit "sales@$mailDomain" "info@$mailDomain" "from the alias" $(auth "info@$mailDomain" "$mailPass1"))
  has "$out" "< 250 2.0.0 Ok: queued" "own alias as sender"
  out=$(submit "info@$mailDomain" "info@$mailDomain" signed $(auth "info@$mailDomain" "$mailPass1"))
  has "$out" "< 250 2.0.0 Ok: queued" "submission"
  eventually delivered 4
  apiok mail.box.save "{\"address\":\"other@$mailDomain\",\"edit\":true,\"enabled\":false}" >/dev/null
  out=$(submit "other@$mailDomain" "info@$mailDomain" disabled $(auth "other@$mailDomain" "$mailPass2"))
  has "$out" "< 535" "disabled box"
}
step "mail: 587 with STARTTLS and AUTH; 530, 535, 553; disabled box 535" mailSubmission

mailIMAP() {
  local uids
  uids=$(imap "info@$mailDomain" "$mailPass1" INBOX -X 'UID SEARCH ALL')
  has "$uids" "SEARCH 1 2 3 4" "messages over IMAP"
  local uid msg
  uid=$(imap "info@$mailDomain" "$mailPass1" INBOX -X 'UID SEARCH SUBJECT signed' | tr -dc '0-9')
  msg=$(imap "info@$mailDomain" "$mailPass1" "INBOX;UID=$uid")
  has "$msg" "Subject: signed" "the submitted message"
  has "$msg" "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=$mailDomain;" "DKIM-Signature"
  has "$msg" "s=zeni;" "DKIM selector"
  if imap "info@$mailDomain" wrong-password-000 INBOX -X 'UID SEARCH ALL' >/dev/null 2>&1; then
    fail "IMAP login with a wrong password"
  fi
  # A new password: the old one stops working at once.
  apiok mail.box.save "{\"address\":\"info@$mailDomain\",\"edit\":true,\"enabled\":true,\"password\":\"$mailPass2\"}" >/dev/null
  if imap "info@$mailDomain" "$mailPass1" INBOX -X 'UID SEARCH ALL' >/dev/null 2>&1; then
    fail "the old password still logs in"
  fi
  has "$(imap "info@$mailDomain" "$mailPass2" INBOX -X 'UID SEARCH ALL')" "SEARCH 1 2 3 4" "new password"
}
step "mail: IMAPS reads the mail; the signed message; a new password replaces the old one" mailIMAP

mailDKIM() {
  local txt file out
  txt=$(apiok mail.dns "{\"name\":\"$mailDomain\"}" | jq -r '.records[] | select(.name == "zeni._domainkey.'$mailDomain'") | .value')
  has "$txt" "v=DKIM1; k=rsa; p=" "DKIM record"
  file=$(inbed sh -c 'grep -ls "^Subject: signed" "$1"/Maildir/cur/* "$1"/Maildir/new/*' _ "$mailHome" || true)
  [ -n "$file" ] || fail "no signed message on disk"
  is "$(wc -l <<<"$file")" 1 "signed messages on disk"
  # OpenDKIM's own verifier, with exactly the record mail.dns proposes standing in for DNS.
  printf 'zeni._domainkey.%s %s\n' "$mailDomain" "$txt" | inbed sh -c 'cat >/root/bed-dkim-dns'
  printf 'Mode v\nSyslog no\nTestDNSData file:/root/bed-dkim-dns\n' | inbed sh -c 'cat >/root/bed-dkim.conf'
  # -t takes a comma-separated list, and Maildir names carry commas ("...:2,S").
  inbed cp "$file" /root/bed-signed.eml
  out=$(inbed opendkim -x /root/bed-dkim.conf -t /root/bed-signed.eml 2>&1 || true)
  has "$out" "verification (s=zeni, d=$mailDomain, 2048-bit key) succeeded" "opendkim -t"
}
step "mail: the signature verifies with the record from mail.dns (opendkim -t)" mailDKIM

mailRollback() {
  local before after
  before=$(fileState)
  local domains
  domains=$(apiok mail.list | jq -c .domains)
  # Postfix's own check refuses (a wrapper first on the search path), so the change must vanish.
  inbed sh -c 'cat >/usr/local/sbin/postfix && chmod 0755 /usr/local/sbin/postfix' <<'EOF'
#!/bin/sh
[ "$1" = check ] && { echo "postfix: bed refuses the check"; exit 1; }
exec /usr/sbin/postfix "$@"
EOF
  has "$(apierr mail.domain.add '{"name":"second-mail.test"}')" "bed refuses the check" "refused apply"
  inbed rm -f /usr/local/sbin/postfix
  after=$(fileState)
  is "$after" "$before" "generated files after the rollback"
  is "$(apiok mail.list | jq -c .domains)" "$domains" "stored domains"
  # The same state applied again leaves master.cf as it was, inside and outside the block.
  apiok mail.domain.delete '{"name":"not-listed.test"}' >/dev/null
  is "$(fileState)" "$before" "files after applying the same state"
  inbed postfix check
}
step "mail: a refused postfix check restores every file byte and mode identical" mailRollback

mailInfraGone() {
  inbed rm -rf /run/systemd/system /usr/local/sbin/systemctl /usr/local/sbin/ufw
  stopPanel
  restartPanel
}
step "mail: stand-ins removed, panel restarted without systemd" mailInfraGone
