#!/usr/bin/env bash
# Traffic counting against the real nginx: a server block with the panel's access_log line
# writes its log in the default combined format; requests of known sizes are sent with curl;
# zv-traffic-scan (the panel's scanTraffic, counters kept in stats.json between runs) must count
# exactly the bytes curl received, per day as nginx dated them, incrementally, and again from
# the start after the log is truncated or rotated. Everything runs on loopback in a temporary
# directory; the host's nginx and /etc are not touched.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
tool="$(dirname "$ZV_BINARY")/zv-traffic-scan"
[ -x "$tool" ] || { echo "FAIL zv-traffic-scan not built next to $ZV_BINARY"; exit 1; }
if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  apt-get install -y -q --no-install-recommends nginx curl >/dev/null
fi

T=$(mktemp -d /tmp/zv-real-monitoring.XXXXXX)
chmod 755 "$T"
NGINX_UP=0
fails=0
cleanup() {
  [ $NGINX_UP = 1 ] && nginx -p "$T/" -e "$T/error.log" -c "$T/nginx.conf" -s stop 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
. "$(dirname "$0")/lib/check.sh"

domain=monitor.example
home="$T/www/site"
# The panel's place for the logs of the site user "web", under a temporary root.
logs="$T/root/var/log/zenivolta/sites/web"
log="$logs/$domain.access.log"
mkdir -p "$logs" "$home/data/www/$domain" "$T/panel"
chmod -R 755 "$T/www"
for s in 1000 2345 70000; do head -c $s /dev/urandom >"$home/data/www/$domain/f$s.bin"; done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat >"$T/nginx.conf" <<CONF
worker_processes 1;
pid $T/nginx.pid;
error_log $T/error.log;
events { worker_connections 64; }
http {
    access_log off;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        server_name $domain;
        root $home/data/www/$domain;
        access_log $log;
        error_log  $logs/$domain.error.log warn;
    }
}
CONF
if nginx -p "$T/" -e "$T/error.log" -c "$T/nginx.conf"; then
  NGINX_UP=1
else
  echo "FAIL nginx did not start"; cat "$T/error.log"; exit 1
fi

# Sends requests and prints the body bytes curl received in total.
fetch() {
  local total=0 n
  for p in "$@"; do
    if [ "$p" = HEAD ]; then
      n=$(curl -s -I -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/f2345.bin")
    else
      n=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/$p")
    fi
    total=$((total + n))
  done
  echo $total
}
# nginx writes the log line after the response: wait until it holds `lines` lines.
wait_lines() {
  for _ in $(seq 50); do [ "$(wc -l <"$log")" -ge "$1" ] && return 0; sleep 0.1; done
  return 1
}
scan() { "$tool" "$T/panel" "$T/root" "$domain"; }
counted() { scan | awk -v d="$(date +%Y-%m-%d)" '$1 == d { print $2 }'; }
offset() { awk '$1 == "offset" { print $2 }' <<<"$1"; }

today=$(date +%Y-%m-%d)

# 1. A first batch: three files, a missing page (nginx's own 404 body) and a HEAD (no body).
sent1=$(fetch f1000.bin f1000.bin f1000.bin f2345.bin f2345.bin f70000.bin missing.html HEAD)
wait_lines 8 || bad "nginx logged 8 lines"
out=$(scan)
got=$(awk -v d="$today" '$1 == d { print $2 }' <<<"$out")
logged=$(awk '{ s += ($10 == "-" ? 0 : $10) } END { print s + 0 }' "$log")
[ "$logged" = "$sent1" ] && ok "nginx logged the $sent1 body bytes curl received" || bad "nginx logged $logged bytes, curl received $sent1"
[ "$got" = "$sent1" ] && ok "first scan counts $got bytes for $today" || bad "first scan counted '$got' for $today, expected $sent1 ($out)"
[ "$(offset "$out")" = "$(stat -c %s "$log")" ] && ok "offset at the end of the log" || bad "offset $(offset "$out") vs size $(stat -c %s "$log")"
days=$(grep -c '^[0-9]' <<<"$out")
[ "$days" = 1 ] && ok "one day counted" || bad "$days days counted: $out"

# 2. Nothing new: the same total.
got=$(counted)
[ "$got" = "$sent1" ] && ok "rescan without new lines adds nothing" || bad "rescan gave $got, expected $sent1"

# 3. More requests: only the new lines are added.
sent2=$(fetch f70000.bin f2345.bin)
wait_lines 10 || bad "nginx logged 10 lines"
got=$(counted)
[ "$got" = "$((sent1 + sent2))" ] && ok "incremental scan adds $sent2 bytes" || bad "incremental scan gave $got, expected $((sent1 + sent2))"

# 4. Truncated log: counted again from its start.
: >"$log"
sent3=$(fetch f1000.bin)
wait_lines 1 || bad "nginx logged after truncation"
out=$(scan)
got=$(awk -v d="$today" '$1 == d { print $2 }' <<<"$out")
[ "$got" = "$((sent1 + sent2 + sent3))" ] && ok "truncated log rescanned from its start" || bad "after truncation $got, expected $((sent1 + sent2 + sent3))"
[ "$(offset "$out")" = "$(stat -c %s "$log")" ] && ok "offset follows the truncated log" || bad "offset $(offset "$out") vs size $(stat -c %s "$log")"

# 5. Rotated as logrotate does it: renamed, nginx reopens a fresh file.
fetch f70000.bin f70000.bin >/dev/null
wait_lines 3 || bad "nginx logged before rotation"
scan >/dev/null
total=$(counted)
mv "$log" "$log.1"
nginx -p "$T/" -e "$T/error.log" -c "$T/nginx.conf" -s reopen
for _ in $(seq 50); do [ -f "$log" ] && break; sleep 0.1; done
sent4=$(fetch f2345.bin)
wait_lines 1 || bad "nginx logged after rotation"
got=$(counted)
[ "$got" = "$((total + sent4))" ] && ok "rotated log counted from its start" || bad "after rotation $got, expected $((total + sent4))"

[ $fails = 0 ] && echo "monitoring: all checks passed" || echo "monitoring: $fails failed"
[ $fails = 0 ]
