# Certificates for real: an ACME test server (pebble, with a CA of its own) validates HTTP-01
# through the bed's nginx and resolves names through the bed's BIND; certbot is pointed at it by
# its own configuration file, so the panel's certbot command line is the production one.
# Names of the zone cert.test point at 192.0.2.10 on an interface of the bed's own.

certZone=cert.test
certIP=192.0.2.10
certWork=/root/bed-certs

inbedFile() { # inbedFile PATH: stdin into a file of the bed
  inbed sh -c 'mkdir -p "$(dirname "$1")" && cat >"$1"' _ "$1"
}

# A TLS client in the bed's network that trusts only pebble's root.
trustingGet() { # trustingGet HOST PORT ADDRESS
  outside curl -sS --noproxy '*' --max-time 20 --cacert "$BED_WORK/pebble-root.pem" \
    --resolve "$1:$2:$3" -o /dev/null -w '%{http_code}' "https://$1:$2/"
}
servedCert() { # servedCert HOST PORT ADDRESS: subject, issuer and serial the server presents
  outside sh -c 'openssl s_client -connect "$3:$2" -servername "$1" </dev/null 2>/dev/null |
    openssl x509 -noout -subject -issuer -serial' _ "$1" "$2" "$3"
}

certInfra() {
  # A dummy interface where the kernel has the driver, else an empty bridge: either gives the
  # bed an address of its own that is not a loopback address.
  inbed ip link add zvcert0 type dummy 2>/dev/null || inbed ip link add zvcert0 type bridge
  inbed ip addr add "$certIP/24" dev zvcert0
  inbed ip link set zvcert0 up

  # BIND, authoritative for the test zone only, under its own configuration file.
  inbedFile /etc/bind/db.$certZone <<EOF
\$TTL 60
@ IN SOA ns.$certZone. hostmaster.$certZone. 1 60 60 600 60
@ IN NS ns.$certZone.
ns IN A $certIP
@ IN A $certIP
www IN A $certIP
auto IN A $certIP
panel IN A $certIP
EOF
  inbedFile /etc/bind/bed-certs.conf <<EOF
options {
  directory "/var/cache/bind";
  pid-file "/run/named/bed-certs.pid";
  listen-on { 127.0.0.1; };
  listen-on-v6 { ::1; };
  recursion no;
  dnssec-validation no;
  allow-query { any; };
};
zone "$certZone" { type master; file "/etc/bind/db.$certZone"; };
EOF
  # The BIND the server setup started answers for nothing here: this one takes its port.
  inbed sh -c 'rndc stop >/dev/null 2>&1; pkill -x named; true'
  for ((i = 0; i < 50; i++)); do running named || break; sleep 0.2; done
  running named && fail "the BIND setup started is still running"
  inbed install -d -o bind -g bind -m 0775 /run/named
  inbed named-checkzone "$certZone" /etc/bind/db.$certZone >/dev/null
  inbed sh -c 'named -u bind -c /etc/bind/bed-certs.conf </dev/null >/dev/null 2>&1'
  local i
  for ((i = 0; i < 50; i++)); do
    [ "$(inbed dig +short @127.0.0.1 "www.$certZone" A)" = "$certIP" ] && break
    sleep 0.2
  done
  is "$(inbed dig +short @127.0.0.1 "www.$certZone" A)" "$certIP" "A record from BIND"

  # pebble's listener certificate, from a CA the bed's system trust (and so certbot) accepts.
  inbed sh -c '
    set -e
    mkdir -p "$1" && cd "$1"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
      -subj /CN=bed-pebble-listener-ca -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
      -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout listener.key -out listener.csr 2>/dev/null
    openssl x509 -req -in listener.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -copy_extensions copy -out listener.pem 2>/dev/null
    cp ca.pem /usr/local/share/ca-certificates/bed-pebble-listener.crt
    update-ca-certificates >/dev/null 2>&1' _ "$certWork"
  inbedFile $certWork/pebble.json <<EOF
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$certWork/listener.pem", "privateKey": "$certWork/listener.key",
  "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
EOF
  inbed sh -c 'cd "$1" && PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 setsid pebble \
    -config pebble.json -dnsserver 127.0.0.1:53 </dev/null >pebble.log 2>&1 &' _ "$certWork"
  for ((i = 0; i < 100; i++)); do
    outside curl -sk --noproxy '*' --max-time 2 -o /dev/null https://127.0.0.1:14000/dir && break
    sleep 0.2
  done
  outside curl -sS -k --noproxy '*' https://127.0.0.1:15000/roots/0 >"$BED_WORK/pebble-root.pem"
  has "$(cat "$BED_WORK/pebble-root.pem")" "BEGIN CERTIFICATE" "pebble root"

  # certbot finds the ACME server in its own configuration.
  inbedFile /etc/letsencrypt/cli.ini <<EOF
server = https://127.0.0.1:14000/dir
no-random-sleep-on-renew = true
EOF
}

leIssued() {
  local job
  job=$(apiok sites.start "{\"domain\":\"$certZone\",\"aliases\":\"www.$certZone\",\"mode\":\"static\"}")
  waitjob "$(jq -r .job <<<"$job")" 120 >/dev/null
  local c
  c=$(apiok ssl.le "{\"site\":\"$certZone\",\"www\":true,\"email\":\"admin@$certZone\"}")
  is "$(jq -r .type <<<"$c")" le "type"
  is "$(jq -c .domains <<<"$c")" "[\"$certZone\",\"www.$certZone\"]" "domains"
  has "$(jq -r .issuer <<<"$c")" "Pebble" "issuer"
  is "$(inbed stat -L -c %a "/etc/letsencrypt/live/$certZone/privkey.pem")" 600 "key mode"
  is "$(apiok ssl.list | jq -c --arg n "$certZone" '.[] | select(.cert.name == $n) | .sites')" \
    "[\"$certZone\"]" "bound site"
  is "$(trustingGet "$certZone" 443 "$certIP")" 200 "https://$certZone with the pebble root"
  is "$(trustingGet "www.$certZone" 443 "$certIP")" 200 "https://www.$certZone with the pebble root"
  # The plain-HTTP address now sends browsers to HTTPS.
  is "$(status "$(web -o /dev/null -H "Host: $certZone" http://$certIP/)")" 301 "redirect to HTTPS"
}

# The serial nginx serves once it differs from $1; certbot's deploy hook reloads nginx with a
# signal, and the new workers take a moment to answer, so it is asked for a few seconds.
servedSerialAfter() {
  local s i
  for i in $(seq 20); do
    s=$(servedCert "$certZone" 443 "$certIP" | grep serial)
    [ -n "$s" ] && [ "$s" != "$1" ] && break
    sleep 0.5
  done
  echo "$s"
}

renewedBoth() {
  local s0 s1 s2
  s0=$(servedCert "$certZone" 443 "$certIP" | grep serial)
  apiok ssl.renew "{\"name\":\"$certZone\"}" >/dev/null
  s1=$(servedSerialAfter "$s0")
  [ -n "$s1" ] && [ "$s1" != "$s0" ] || fail "ssl.renew: served serial still $s0"
  # Make the lineage due, then the daily pass (the renew subcommand) renews it by itself.
  # (a top-level setting of the lineage: it must come before the [renewalparams] section)
  inbed sed -i '1i renew_before_expiry = 36500 days' "/etc/letsencrypt/renewal/$certZone.conf"
  inbed /usr/local/zenivolta/zenivolta renew
  s2=$(servedSerialAfter "$s1")
  [ -n "$s2" ] && [ "$s2" != "$s1" ] || fail "renew pass: served serial still $s1"
  is "$(trustingGet "$certZone" 443 "$certIP")" 200 "renewed certificate verifies"
}

autoIssued() {
  local job i row
  job=$(apiok sites.start "{\"domain\":\"auto.$certZone\",\"mode\":\"static\",\"auto_ssl\":true}")
  waitjob "$(jq -r .job <<<"$job")" 120 >/dev/null
  for ((i = 0; i < 60; i++)); do
    row=$(apiok ssl.list | jq -c --arg n "auto.$certZone" '.[] | select(.cert.name == $n)')
    [ -n "$row" ] && break
    sleep 1
  done
  [ -n "$row" ] || fail "no certificate for auto.$certZone; log: $(panellog | tail -n 5)"
  is "$(jq -r .cert.type <<<"$row")" le "type"
  is "$(jq -c .sites <<<"$row")" "[\"auto.$certZone\"]" "bound site"
  is "$(trustingGet "auto.$certZone" 443 "$certIP")" 200 "https://auto.$certZone"
  has "$(inbed cat /usr/local/zenivolta/etc/state.json)" "выпущен автоматически (auto.$certZone)" "notice"
}

pastedRefused() {
  inbed sh -c 'cd "$1" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -days 30 -subj /CN=other.example -keyout other.key -out other.pem 2>/dev/null' _ "$certWork"
  local req e
  req=$(jq -cn --arg c "$(inbed cat $certWork/other.pem)" --arg k "$(inbed cat $certWork/listener.key)" \
    '{name: "pasted", crt: $c, key: $k}')
  e=$(apierr ssl.import "$req")
  has "$e" "Сертификат и ключ не подходят друг к другу: " "mismatched key"
  e=$(apierr panel.configure "{\"domain\":\"panel.$certZone\",\"mode\":\"existing\",\"certificate\":\"$certZone\"}")
  is "$e" "Сертификат не покрывает имя panel.$certZone" "certificate for another name"
  is "$(apiok ssl.list | jq '[.[] | select(.cert.name == "pasted")] | length')" 0 "stored"
}

panelSwitched() {
  local before job pid
  before=$(servedCert "panel.$certZone" 3333 127.0.0.1)
  hasnt "$before" Pebble "panel certificate before"
  pid=$BED_PANEL_PID
  job=$(apiok panel.configure "{\"domain\":\"panel.$certZone\",\"mode\":\"le\",\"email\":\"admin@$certZone\"}")
  waitjob "$(jq -r .job <<<"$job")" 120 >/dev/null
  local after
  after=$(servedCert "panel.$certZone" 3333 127.0.0.1)
  has "$after" "CN = panel.$certZone" "panel certificate subject"
  has "$after" "Pebble" "panel certificate issuer"
  is "$(trustingGet "panel.$certZone" 3333 127.0.0.1)" 200 "panel verified with the pebble root"
  inbed kill -0 "$pid" || fail "the panel restarted"
  has "$(inbed cat /etc/nginx/zenivolta/vhosts/000-zenivolta-address.conf)" \
    "return 302 https://panel.$certZone:3333\$request_uri;" "address block"
}

certInfraDown() {
  inbed sh -c 'kill "$(cat /run/named/bed-certs.pid)"' || true
  inbed pkill -x pebble || true
  inbed ip link del zvcert0 || true
}

# Steps run as plain commands: inside an if or && condition errexit would not stop them.
step "pebble with its own CA, BIND serving $certZone at $certIP" certInfra
certInfraOK=$BED_LAST_RC
if [ $certInfraOK = 0 ]; then
  step "ssl.le: pebble issues, certificate stored, bound and served on 443" leIssued
  certLEOK=$BED_LAST_RC
  if [ $certLEOK = 0 ]; then
    step "ssl.renew and the renew pass each put a new certificate in place" renewedBoth
  fi
  step "automatic SSL issues for a site whose name resolves here" autoIssued
  step "pasted certificate with a foreign key, or for another name, refused" pastedRefused
  step "panel.configure switches the panel's certificate without a restart" panelSwitched
fi
step "ACME test server and BIND stopped" certInfraDown
