#!/usr/bin/env bash
# Mail configuration checked by the real programs: the rendered main.cf and master.cf pass
# "postfix check" (and postconf names no unknown setting) in a scratch configuration directory,
# every lookup table answers through postmap's texthash reader, dovecot.conf passes "doveconf -n",
# opendkim.conf passes "opendkim -n", Dovecot accepts the panel's password hash, and OpenDKIM's
# library signs with a key the panel generated and verifies the signature with the record the
# panel proposes for DNS. Debian 12 ships Dovecot 2.3: the 2.4 dialect is
# checked by its exact text in the unit tests only. Nothing outside a temporary directory changes.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
tool="$(dirname "$ZV_BINARY")/zv-real-mail"
[ -x "$tool" ] || { echo "FAIL zv-real-mail not built next to $ZV_BINARY"; exit 1; }

if ! command -v postconf >/dev/null || ! command -v doveconf >/dev/null ||
  ! command -v opendkim >/dev/null || ! command -v opendkim-testmsg >/dev/null; then
  echo "FAIL postfix, dovecot-core and opendkim-tools are needed (scripts/deps/mail.txt)"
  exit 1
fi

T=$(mktemp -d /tmp/zv-real-mail.XXXXXX)
trap 'rm -rf "$T"' EXIT
fails=0
. "$(dirname "$0")/lib/check.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=mail.example.com -keyout "$T/key.pem" -out "$T/crt.pem" 2>/dev/null

PASS='correct horse battery'
HASH=$("$tool" hash "$PASS")
state() {  # the mail state with one domain per argument, a box and an alias in the first
  local domains="" d
  for d in "$@"; do domains+="${domains:+,}{\"name\":\"$d\"}"; done
  cat <<EOF
{"ready":true,"hostname":"mail.example.com","uid":5000,"gid":5000,"domains":[$domains],
 "boxes":[{"address":"info@$1","hash":"$HASH","enabled":true},
          {"address":"off@$1","hash":"$HASH","enabled":false}],
 "aliases":[{"address":"sales@$1","target":"info@$1"},{"address":"old@$1","target":"off@$1"}]}
EOF
}

# ---- Postfix: main.cf and master.cf merged into the stock master.cf ----
PF="$T/postfix"
mkdir -p "$PF"
cp -r /etc/postfix/dynamicmaps.cf /etc/postfix/postfix-files /etc/postfix/postfix-script \
  /etc/postfix/post-install "$PF/"
cp -r /etc/postfix/dynamicmaps.cf.d /etc/postfix/postfix-files.d "$PF/" 2>/dev/null
cp /usr/share/postfix/master.cf.dist "$PF/master.stock" 2>/dev/null || cp /etc/postfix/master.cf "$PF/master.stock"
check "files rendered" "$tool" files "$T/out" "$(state example.com xn--e1afmkfd.xn--p1ai)" \
  "$T/crt.pem" "$T/key.pem" "$PF/master.stock"
O="$T/out"
cp "$O/etc/postfix/main.cf" "$O/etc/postfix/master.cf" "$PF/"
check "postfix check" postfix -c "$PF" check
warnings=$(postconf -c "$PF" -n 2>&1 >/dev/null)
check "postconf knows every setting" test -z "$warnings"
[ -z "$warnings" ] || echo "$warnings" | head -5
check "submission service with SASL and encryption" \
  bash -c "postconf -c '$PF' -P submission/inet/smtpd_sasl_auth_enable submission/inet/smtpd_tls_security_level |
    tr '\n' ' ' | grep -q 'smtpd_sasl_auth_enable = yes submission/inet/smtpd_tls_security_level = encrypt'"
# The stock services survive the merge, and merging again changes nothing.
check "stock services kept" bash -c "postconf -c '$PF' -M smtp/inet pickup/unix >/dev/null"
"$tool" files "$T/again" "$(state example.com xn--e1afmkfd.xn--p1ai)" "$T/crt.pem" "$T/key.pem" \
  "$O/etc/postfix/master.cf"
check "master.cf stable when applied twice" cmp -s "$O/etc/postfix/master.cf" "$T/again/etc/postfix/master.cf"
# A postfix check that fails is seen as a failure (the test the panel runs is not blind).
cp -r "$PF" "$T/broken"
printf 'smtp inet n - n\n' >> "$T/broken/master.cf"
check "postfix check refuses a broken configuration" bash -c "! postfix -c '$T/broken' check 2>/dev/null"

# ---- the lookup tables through Postfix's own texthash reader ----
Z="$O/etc/postfix/zenivolta"
q() { postmap -q "$1" "texthash:$Z/$2"; }
check "domain listed" test "$(q xn--e1afmkfd.xn--p1ai domains)" = OK
check "box listed" test "$(q info@example.com boxes)" = OK
check "disabled box absent" test -z "$(q off@example.com boxes)"
check "alias resolves" test "$(q sales@example.com aliases)" = info@example.com
check "alias of a disabled box absent" test -z "$(q old@example.com aliases)"
check "box may send as itself" test "$(q info@example.com senders)" = info@example.com
check "box may send as its alias" test "$(q sales@example.com senders)" = info@example.com

# ---- Dovecot 2.3 ----
check "doveconf -n" bash -c "doveconf -n -c '$O/etc/dovecot/dovecot.conf' >/dev/null"
conf=$(doveconf -n -c "$O/etc/dovecot/dovecot.conf" 2>/dev/null)
check "imaps on 993 only" bash -c "grep -A2 'inet_listener imap {' <<<\"\$0\" | grep -q 'port = 0'" "$conf"
check "users file line" grep -qxF "info@example.com:$HASH:5000:5000::/var/vmail/zenivolta/example.com/info::" \
  "$O/etc/dovecot/zenivolta-users"
check "dovecot accepts the panel's hash" bash -c "doveadm pw -t '$HASH' -p '$PASS' >/dev/null"
check "dovecot refuses a wrong password" bash -c "! doveadm pw -t '$HASH' -p 'wrong password!' 2>/dev/null"

# ---- OpenDKIM: its own configuration check, with the tables moved into the scratch dir ----
D="$O/etc/opendkim/zenivolta"
sed -i "s#/etc/opendkim/zenivolta/#$D/#g" "$D/key.table"
sed "s#/etc/opendkim/zenivolta/#$D/#g" "$O/etc/opendkim.conf" > "$T/opendkim.conf"
check "opendkim -n" opendkim -n -x "$T/opendkim.conf"
pub=$("$tool" dkim "$T/root" example.com 2>/dev/null)
KEY="$T/root/etc/opendkim/zenivolta/keys/example.com.key"
check "dkim key is PKCS#1 RSA 2048" bash -c "head -1 '$KEY' | grep -q 'BEGIN RSA PRIVATE KEY' &&
  openssl rsa -in '$KEY' -noout -text 2>/dev/null | grep -q 'Private-Key: (2048 bit'"
check "dkim key mode 0600" test "$(stat -c %a "$KEY")" = 600
check "public key is the key's SubjectPublicKeyInfo" \
  test "$pub" = "$(openssl pkey -in "$KEY" -pubout -outform DER 2>/dev/null | base64 -w0)"
check "same key on the next call" test "$("$tool" dkim "$T/root" example.com 2>/dev/null)" = "$pub"
printf 'From: <info@example.com>\nTo: <a@example.org>\nDate: Mon, 14 Dec 2026 10:00:00 +0000\nSubject: t\n\nhello\n' > "$T/msg"
opendkim-testmsg -d example.com -s zeni -k "$KEY" <"$T/msg" >"$T/signed" 2>/dev/null
check "opendkim signs with the panel's key" grep -q '^DKIM-Signature: .*d=example.com; s=zeni;' "$T/signed"
# OpenDKIM's own verifier, with the TXT record the panel proposes standing in for DNS.
echo "zeni._domainkey.example.com v=DKIM1; k=rsa; p=$pub" >"$T/dns"
printf 'Mode v\nSyslog no\nTestDNSData file:%s\n' "$T/dns" >"$T/verify.conf"
check "the signature verifies with the proposed record" \
  bash -c "opendkim -x '$T/verify.conf' -t '$T/signed' 2>&1 | grep -q 'verification (s=zeni, d=example.com, 2048-bit key) succeeded'"
sed 's/^Subject: t$/Subject: changed/' "$T/signed" >"$T/changed"
check "a changed message fails verification" \
  bash -c "opendkim -x '$T/verify.conf' -t '$T/changed' 2>&1 | grep -q 'failed: signature verification failed'"

echo "mail: $fails failed"
[ $fails = 0 ]
