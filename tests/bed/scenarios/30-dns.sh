# DNS for real: the panel installs and configures BIND itself (dns.install, without systemd),
# zones and records made through the API are answered by BIND to dig from outside, over IPv4
# and IPv6; a zone BIND refuses leaves the served zone and its file exactly as they were.
# Addresses of the server's own: 192.0.2.30 on an interface of the bed's own.

dnsZone=bed-dns.test
dnsIP=192.0.2.30

# dig from outside the bed, against the given server, short answers.
ask() { # ask SERVER NAME TYPE
  outside dig +short +norec +time=2 +tries=2 "@$1" "$2" "$3"
}
serialOf() { # serialOf SERVER ZONE: the SOA serial BIND serves
  ask "$1" "$2" SOA | awk '{print $3}'
}
stateSerial() {
  apiok dns.zone.get "{\"name\":\"$1\"}" | jq -r .zone.serial
}
record() { # record JSON: saves a record into the test zone, prints the saved record
  apiok dns.record.save "$(jq -cn --argjson r "$1" --arg z "$dnsZone" '{zone: $z, record: $r}')"
}
# The strings of a TXT answer as dig prints them, unescaped: one line of hexadecimal per
# string, so lengths and bytes can be compared exactly.
txtStrings() {
  perl -ne 'while (/"((?:[^"\\]|\\.)*)"/g) { my $s = $1;
    $s =~ s/\\(\d{3}|.)/length($1) == 3 ? chr($1) : $1/ge; print unpack("H*", $s), "\n" }'
}

dnsInstalled() {
  # Another scenario's BIND (certificates) runs under its own configuration: the panel's must
  # be the one answering from here on.
  inbed sh -c 'for f in /run/named/*.pid; do [ -f "$f" ] && kill "$(cat "$f")"; done; true'
  local i
  for ((i = 0; i < 50; i++)); do running named || break; sleep 0.2; done
  running named && fail "a previous named is still running"
  inbed rm -rf /run/named

  inbed ip link add zvdns0 type dummy 2>/dev/null || inbed ip link add zvdns0 type bridge
  inbed ip addr add "$dnsIP/24" dev zvdns0
  inbed ip link set zvdns0 up

  apiok dns.install >/dev/null
  has "$(inbed cat /etc/bind/named.conf.local)" 'include "/etc/bind/zenivolta-zones.conf";' "include"
  is "$(inbed cat /etc/bind/named.conf.options | head -n 1)" "// ZENIVOLTA" "options file"
  for ((i = 0; i < 50; i++)); do running named && break; sleep 0.2; done
  running named || fail "named not started; log: $(panellog | tail -n 5)"
  local l
  l=$(apiok dns.list)
  is "$(jq -r .installed <<<"$l")" true "installed"
  is "$(jq -r .active <<<"$l")" true "active"
  # Installing again changes nothing it wrote.
  local before
  before=$(inbed sha256sum /etc/bind/named.conf.local)
  apiok dns.install >/dev/null
  is "$(inbed sha256sum /etc/bind/named.conf.local)" "$before" "named.conf.local after a second install"
  is "$(inbed grep -c zenivolta-zones.conf /etc/bind/named.conf.local)" 1 "one include"
}

zoneAnswers() {
  local z i
  z=$(apiok dns.zone.create "{\"name\":\"$dnsZone\",\"ip\":\"$dnsIP\",\"ns\":\"\",\"mail\":true}")
  is "$(jq -r .serial <<<"$z")" "$(date +%Y%m%d)00" "first serial of the day"
  for ((i = 0; i < 50; i++)); do
    [ "$(ask 127.0.0.1 "www.$dnsZone" A)" = "$dnsIP" ] && break
    sleep 0.2
  done
  for srv in 127.0.0.1 ::1; do
    is "$(ask $srv "www.$dnsZone" A)" "$dnsIP" "www A @$srv"
    is "$(ask $srv "ns1.$dnsZone" A)" "$dnsIP" "ns1 glue @$srv"
    is "$(ask $srv "$dnsZone" MX)" "10 mail.$dnsZone." "MX @$srv"
    is "$(serialOf $srv $dnsZone)" "$(date +%Y%m%d)00" "SOA serial @$srv"
  done
}

everyType() {
  local s0 s1 s2 txt want got
  s0=$(stateSerial $dnsZone)
  record '{"name":"v4","type":"A","value":"192.0.2.31"}' >/dev/null
  record '{"name":"v6","type":"AAAA","value":"2001:db8::31"}' >/dev/null
  record '{"name":"alias","type":"CNAME","value":"v4"}' >/dev/null
  record '{"name":"@","type":"MX","prio":20,"value":"mx.example.net."}' >/dev/null
  record '{"name":"@","type":"NS","value":"ns.example.net."}' >/dev/null
  record '{"name":"_sip._tcp","type":"SRV","prio":10,"value":"5 5060 sip"}' >/dev/null
  record '{"name":"@","type":"CAA","value":"0 issuewild \"letsencrypt.org; validationmethods=http-01\""}' >/dev/null
  # 600 bytes of text with quotes, backslashes and Cyrillic (two bytes a letter).
  # (no "use utf8": the literal is bytes, so length counts bytes; ASCII pads to the end)
  txt=$(perl -e 'my $u = "Привет \"мир\" \\ back\\slash; "; my $s = "";
    $s .= $u while length($s) + length($u) < 600; print $s, "x" x (600 - length($s))')
  [ "$(printf '%s' "$txt" | wc -c)" = 600 ] || fail "test text is not 600 bytes"
  record "$(jq -cn --arg v "$txt" '{name: "long", type: "TXT", value: $v}')" >/dev/null
  s1=$(stateSerial $dnsZone)
  is "$s1" "$((s0 + 8))" "one serial step per save"

  for srv in 127.0.0.1 ::1; do
    is "$(serialOf $srv $dnsZone)" "$s1" "served serial @$srv"
    is "$(ask $srv "v4.$dnsZone" A)" 192.0.2.31 "A @$srv"
    is "$(ask $srv "v6.$dnsZone" AAAA)" 2001:db8::31 "AAAA @$srv"
    is "$(ask $srv "alias.$dnsZone" CNAME)" "v4.$dnsZone." "CNAME @$srv"
    is "$(ask $srv "$dnsZone" MX | sort | tr '\n' ' ')" "10 mail.$dnsZone. 20 mx.example.net. " "MX @$srv"
    has "$(ask $srv "$dnsZone" NS)" "ns.example.net." "NS @$srv"
    is "$(ask $srv "_sip._tcp.$dnsZone" SRV)" "10 5 5060 sip.$dnsZone." "SRV @$srv"
    has "$(ask $srv "$dnsZone" CAA)" '0 issuewild "letsencrypt.org; validationmethods=http-01"' "CAA @$srv"
    got=$(ask $srv "long.$dnsZone" TXT | txtStrings)
    is "$(awk '{print length($0) / 2}' <<<"$got" | tr '\n' ' ')" "250 250 100 " "TXT string lengths @$srv"
    want=$(printf '%s' "$txt" | od -An -v -tx1 | tr -d ' \n')
    is "$(tr -d '\n' <<<"$got")" "$want" "TXT bytes @$srv"
  done

  # Two saves within one second: consecutive serials, both served.
  record '{"name":"t1","type":"A","value":"192.0.2.41"}' >/dev/null &
  record '{"name":"t2","type":"A","value":"192.0.2.42"}' >/dev/null
  wait
  s2=$(stateSerial $dnsZone)
  is "$s2" "$((s1 + 2))" "two quick saves"
  is "$(serialOf 127.0.0.1 $dnsZone)" "$s2" "served after two quick saves"
  is "$(ask 127.0.0.1 "t1.$dnsZone" A)" 192.0.2.41 "t1"
  is "$(ask 127.0.0.1 "t2.$dnsZone" A)" 192.0.2.42 "t2"
}

refusedZone() {
  local before serial e
  before=$(inbed sha256sum /etc/bind/zenivolta/$dnsZone.db)
  serial=$(serialOf 127.0.0.1 $dnsZone)
  e=$(apierr dns.record.save "{\"zone\":\"$dnsZone\",\"record\":{\"name\":\"alias\",\"type\":\"A\",\"value\":\"192.0.2.99\"}}")
  has "$e" "Ошибка в зоне: " "message"
  has "$e" "CNAME and other data" "BIND's reason"
  is "$(inbed sha256sum /etc/bind/zenivolta/$dnsZone.db)" "$before" "zone file byte-identical"
  is "$(serialOf 127.0.0.1 $dnsZone)" "$serial" "served serial unchanged"
  is "$(ask 127.0.0.1 "alias.$dnsZone" A | head -n 1)" "v4.$dnsZone." "alias still a CNAME"
  apiok dns.zone.get "{\"name\":\"$dnsZone\"}" | jq -e '[.zone.records[] | select(.name == "alias")] | length == 1' >/dev/null ||
    fail "the refused record stayed in the state"

  # A zone the distribution's configuration already holds: the list is refused and put back.
  e=$(apierr dns.zone.create '{"name":"127.in-addr.arpa","ip":"192.0.2.30"}')
  has "$e" "named-checkconf: " "duplicate zone refused"
  hasnt "$(inbed cat /etc/bind/zenivolta-zones.conf)" "127.in-addr.arpa" "zone list"
  inbed test ! -e /etc/bind/zenivolta/127.in-addr.arpa.db || fail "refused zone file left behind"
  hasnt "$(apiok dns.list)" "127.in-addr.arpa" "state"
  inbed named-checkconf || fail "named-checkconf fails after the refusal"
  inbed rndc reload >/dev/null
  is "$(ask 127.0.0.1 "www.$dnsZone" A)" "$dnsIP" "still served after a reload"
}

siteZone() {
  local job ip
  ip=$(apiok dns.list | jq -r .ip)
  [ -n "$ip" ] || fail "no default address"
  job=$(apiok sites.start '{"domain":"site-dns.test","mode":"static","create_zone":true}')
  waitjob "$(jq -r .job <<<"$job")" 120 >/dev/null
  is "$(ask 127.0.0.1 site-dns.test A)" "$ip" "site zone @"
  is "$(ask ::1 www.site-dns.test A)" "$ip" "site zone www"
  # A site inside an existing zone gets its name there.
  job=$(apiok sites.start "{\"domain\":\"blog.$dnsZone\",\"mode\":\"static\"}")
  waitjob "$(jq -r .job <<<"$job")" 120 >/dev/null
  is "$(ask 127.0.0.1 "blog.$dnsZone" A)" "$ip" "site name in an existing zone"
}

zoneDeleted() {
  apiok dns.zone.delete "{\"name\":\"$dnsZone\"}" >/dev/null
  inbed test ! -e /etc/bind/zenivolta/$dnsZone.db || fail "zone file left behind"
  hasnt "$(inbed cat /etc/bind/zenivolta-zones.conf)" "\"$dnsZone\"" "zone list"
  has "$(inbed cat /etc/bind/zenivolta-zones.conf)" '"site-dns.test"' "other zone kept"
  is "$(ask 127.0.0.1 "$dnsZone" SOA)" "" "no longer served"
  is "$(ask 127.0.0.1 site-dns.test A)" "$(apiok dns.list | jq -r .ip)" "other zone still served"
}

step "dns: BIND installed and started by the panel" dnsInstalled
if [ "$BED_LAST_RC" = 0 ]; then
  step "dns: new zone answered over IPv4 and IPv6" zoneAnswers
  step "dns: one record of every type, serial per save" everyType
  step "dns: zone BIND refuses leaves file and answers as they were" refusedZone
  step "dns: site with its own zone" siteZone
  step "dns: deleted zone gone from disk and BIND" zoneDeleted
fi
