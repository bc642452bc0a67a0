#!/usr/bin/env bash
# Zones and BIND configuration checked by the real BIND tools: every record the validation
# table accepts, the sample zone and new zones (with glue for in-zone name servers) pass
# named-checkzone; the zone list loads every zone under named-checkconf -z; the Debian options
# file and the RHEL main configuration edited once and twice pass named-checkconf, the second
# edit changing nothing. Everything lives in a temporary directory.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
render="$(dirname "$ZV_BINARY")/zv-dns-render"
[ -x "$render" ] || { echo "FAIL zv-dns-render not built next to $ZV_BINARY"; exit 1; }
if ! command -v named-checkzone >/dev/null || ! command -v named-checkconf >/dev/null; then
  apt-get install -y -q --no-install-recommends bind9-utils >/dev/null
fi

T=$(mktemp -d /tmp/zv-real-dns.XXXXXX)
trap 'rm -rf "$T"' EXIT
fails=0
. "$(dirname "$0")/lib/check.sh"

"$render" "$T" || { echo "FAIL zv-dns-render"; exit 1; }

n=0
for f in "$T"/cases/*.db; do
  n=$((n + 1))
  if ! out=$(named-checkzone -k fail -n fail example.com "$f" 2>&1); then
    bad "accepted record $(basename "$f") refused by named-checkzone: $out"
    sed -n '4,$p' "$f"
  fi
done
[ $n -gt 20 ] && ok "$n accepted records each pass named-checkzone" || bad "only $n accepted records rendered"

for f in "$T"/zones/*.db; do
  z=$(basename "$f" .db)
  if out=$(named-checkzone -k fail -n fail "$z" "$f" 2>&1); then ok "zone $z"; else bad "zone $z: $out"; fi
done

# The sample zone as BIND reads it back: values as written, TXT split, SOA mailbox escaped.
canon=$(named-checkzone -q -D -o - example.com "$T/zones/example.com.db" 2>/dev/null)
grep -q 'SOA.*ns1.example.com. first\\.last.example.com. 2026121401 3600 900 1209600 300' <<<"$canon" \
  && ok "SOA read back" || bad "SOA read back: $(grep SOA <<<"$canon")"
grep -q '_sip._tcp.example.com.*SRV.*5 10 5060 sip.example.com.' <<<"$canon" \
  && ok "SRV read back" || bad "SRV read back"

# The zone list loads every zone it names.
cat >"$T/main.conf" <<CONF
options { directory "$T"; };
include "$T/zones.conf";
CONF
if out=$(named-checkconf -z "$T/main.conf" 2>&1); then ok "zone list loads every zone"; else bad "zone list: $out"; fi
# A zone that BIND's own configuration already holds makes the list fail: the panel must then
# put the previous list back.
printf 'zone "example.com" { type master; file "%s/zones/example.com.db"; };\n' "$T" >>"$T/main.conf"
named-checkconf "$T/main.conf" >/dev/null 2>&1 && bad "duplicate zone accepted" || ok "duplicate zone refused by named-checkconf"

# Debian: the options file written whole.
cat >"$T/debian.conf" <<CONF
include "$T/named.conf.options";
include "$T/zones.conf";
CONF
if out=$(named-checkconf "$T/debian.conf" 2>&1); then ok "Debian options"; else bad "Debian options: $out"; fi

# RHEL: the main file edited once and twice. Its working directory /var/named is moved into the
# temporary directory for the check (this machine need not have it).
mkdir -p "$T/var/named/data" "$T/var/named/dynamic"
for i in 1 2; do
  sed "s#\"/var/named#\"$T/var/named#g" "$T/named.conf.rhel.$i" >"$T/rhel-check.conf"
  if out=$(named-checkconf "$T/rhel-check.conf" 2>&1); then ok "RHEL named.conf after $i edit(s)"; else bad "RHEL named.conf $i: $out"; fi
done
cmp -s "$T/named.conf.rhel.1" "$T/named.conf.rhel.2" && ok "second edit changes nothing" || bad "second edit changed the file"
[ "$(grep -c 'allow-recursion' "$T/named.conf.rhel.2")" = 1 ] && ok "one allow-recursion" || bad "allow-recursion count"
[ "$(grep -c "include \"$T/zones.conf\"" "$T/named.conf.rhel.2")" = 1 ] && ok "one include of the list" || bad "include count"

[ $fails = 0 ] && echo "dns: all checks passed" || echo "dns: $fails check(s) failed"
[ $fails = 0 ]
