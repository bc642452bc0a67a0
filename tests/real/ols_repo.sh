#!/usr/bin/env bash
# The OpenLiteSpeed repository step with the real curl and gpg: the signing key is fetched over
# HTTPS from a local server (openssl s_server, a certificate made here); with a fingerprint in
# the settings only the key with that fingerprint goes into the keyring apt uses, without one
# the keys the download holds do; a download that is no key, or none at all, connects nothing.
# Everything lives in a temporary directory (the panel's root prefix points there).
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
tool="$(dirname "$ZV_BINARY")/zv-real-ols"
[ -x "$tool" ] || { echo "FAIL zv-real-ols not built next to $ZV_BINARY"; exit 1; }
for p in gpg curl openssl; do
  command -v $p >/dev/null || apt-get install -y -q --no-install-recommends gnupg curl openssl >/dev/null
done

T=$(mktemp -d /tmp/zv-real-ols.XXXXXX)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
  gpgconf --homedir "$T/keys" --kill all 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fails=0
. "$(dirname "$0")/lib/check.sh"

# Two signing keys: the repository's and an impostor's.
mkdir -m 700 "$T/keys"
k() { gpg --homedir "$T/keys" --batch --no-tty "$@" 2>/dev/null; }
k --passphrase '' --quick-gen-key "Repo <repo@ols.test>" ed25519 sign never 2>/dev/null
k --passphrase '' --quick-gen-key "Impostor <x@ols.test>" ed25519 sign never 2>/dev/null
fprOf() { k --with-colons --fingerprint "$1" | awk -F: '/^fpr/ {print $10; exit}'; }
REPO=$(fprOf repo@ols.test)
IMPOSTOR=$(fprOf x@ols.test)
[ -n "$REPO" ] && [ -n "$IMPOSTOR" ] || { echo "FAIL could not make test keys"; exit 1; }

mkdir -p "$T/www/debian" "$T/root/etc" "$T/home/var"
k --armor --export repo@ols.test >"$T/www/debian/repo.gpg"
k --armor --export x@ols.test >"$T/www/debian/impostor.gpg"
k --armor --export repo@ols.test x@ols.test >"$T/www/debian/both.gpg"
echo "<html>maintenance</html>" >"$T/www/debian/garbage.gpg"
printf 'ID=debian\nVERSION_CODENAME=bookworm\n' >"$T/root/etc/os-release"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$T/tls.key" -out "$T/tls.crt" >/dev/null 2>&1
PORT=$(free_port)
(cd "$T/www" && exec openssl s_server -quiet -WWW -accept "$PORT" -cert "$T/tls.crt" -key "$T/tls.key") \
  </dev/null >/dev/null 2>&1 &
SERVER=$!
for _ in $(seq 50); do curl -s --cacert "$T/tls.crt" "https://127.0.0.1:$PORT/debian/repo.gpg" >/dev/null && break; sleep 0.1; done
export CURL_CA_BUNDLE=$T/tls.crt  # the panel's curl trusts the local server's certificate
URL=https://127.0.0.1:$PORT/debian
keyring=$T/root/usr/share/keyrings/zenivolta-litespeed.gpg
list=$T/root/etc/apt/sources.list.d/zenivolta-litespeed.list
fresh() { rm -rf "$T/root/usr" "$T/root/etc/apt"; }
keysIn() { gpg --show-keys --with-colons "$1" 2>/dev/null | awk -F: '/^fpr/ {print $10}' | sort -u | tr '\n' ' '; }

fresh
out=$("$tool" "$T/root" "$T/home" "$URL/impostor.gpg" "$REPO" debian)
if [[ $out == *"не совпадает с отпечатком"* ]] && [ ! -e "$keyring" ] && [ ! -e "$list" ]; then
  ok "a key with another fingerprint is refused, nothing trusted"
else
  bad "impostor key: $out; $(ls -R "$T/root" | head)"
fi

fresh
out=$("$tool" "$T/root" "$T/home" "$URL/repo.gpg" "$(echo "$REPO" | tr 'A-F' 'a-f' | sed 's/..../& /g')" debian)
if [ "$out" = ok ] && [ "$(keysIn "$keyring")" = "$REPO " ] &&
  [ "$(tail -n 1 "$list")" = "deb [signed-by=/usr/share/keyrings/zenivolta-litespeed.gpg] https://rpms.litespeedtech.com/debian/ bookworm main" ]; then
  ok "the right key (fingerprint in any case, with blanks) is trusted and the repository written"
else
  bad "right key: $out; keyring $(keysIn "$keyring"); list $(cat "$list" 2>/dev/null)"
fi

fresh
out=$("$tool" "$T/root" "$T/home" "$URL/both.gpg" "$REPO" debian)
if [ "$out" = ok ] && [ "$(keysIn "$keyring")" = "$REPO " ]; then
  ok "a download carrying a second key: only the checked one is trusted"
else
  bad "two keys: $out; keyring holds $(keysIn "$keyring")"
fi

fresh
out=$("$tool" "$T/root" "$T/home" "$URL/garbage.gpg" "" debian)
if [[ $out == *"нет ключа OpenPGP"* ]] && [ ! -e "$keyring" ] && [ ! -e "$list" ]; then
  ok "no pin: a page that is no key is refused, nothing written"
else
  bad "garbage: $out"
fi

fresh
out=$("$tool" "$T/root" "$T/home" "https://127.0.0.1:$(free_port)/debian/repo.gpg" "" debian)
if [[ $out == *"Ключ репозитория OpenLiteSpeed не скачан"* ]] && [ ! -e "$keyring" ] && [ ! -e "$list" ]; then
  ok "no pin: a key address that cannot be fetched is refused, nothing written"
else
  bad "missing: $out"
fi

fresh
out=$("$tool" "$T/root" "$T/home" "$URL/both.gpg" "" debian)
if [ "$out" = ok ] && [ "$(keysIn "$keyring")" = "$(printf '%s\n' "$REPO" "$IMPOSTOR" | sort | tr '\n' ' ')" ] &&
  [ "$(tail -n 1 "$list")" = "deb [signed-by=/usr/share/keyrings/zenivolta-litespeed.gpg] https://rpms.litespeedtech.com/debian/ bookworm main" ]; then
  ok "no pin: the downloaded keys are trusted and the repository written"
else
  bad "no pin: $out; keyring holds $(keysIn "$keyring")"
fi

fresh
out=$("$tool" "$T/root" "$T/home" "$URL/repo.gpg" "$REPO" rhel)
repo=$T/root/etc/yum.repos.d/zenivolta-litespeed.repo
if [ "$out" = ok ] && head -n 1 "$T/root/etc/pki/rpm-gpg/RPM-GPG-KEY-zenivolta-litespeed" | grep -q "BEGIN PGP PUBLIC KEY BLOCK" &&
  grep -qx "gpgcheck=1" "$repo" && grep -qx "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-zenivolta-litespeed" "$repo"; then
  ok "RHEL: armored key and a repository with package signatures checked"
else
  bad "rhel: $out; $(cat "$repo" 2>/dev/null)"
fi

fresh
out=$("$tool" "$T/root" "$T/home" "http://127.0.0.1:$PORT/debian/repo.gpg" "$REPO" debian)
if [ "$out" != ok ] && [ ! -e "$keyring" ]; then
  ok "a key address without HTTPS is refused"
else
  bad "plain HTTP: $out"
fi
[ ! -e "$T/home/var/ols-gnupg" ] && ok "no temporary key store left behind" || bad "ols-gnupg left behind"

[ $fails = 0 ]
