#!/usr/bin/env bash
# The panel under a steady load over TLS: wrk on `me` and `sites.list` (256 connections in all,
# 60 s) while 20 actions stay blocked in slow handlers (the test build's test.hang, re-issued as
# each returns), after a 10 s warm-up of the same load. Reports errors (must be none), the
# panel's resident memory sampled each second of the measured run (mean of the first 10 s against
# the last 10 s, within 10 %), the p99 latency of `me`, and the
# requests per second against nginx serving a small static file over TLS in the same run.
# Builds nothing: uses build/zenivolta-test (or $ZV_TEST_BINARY). Needs wrk, nginx, curl, openssl.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${ZV_TEST_BINARY:-$root/build/zenivolta-test}"
[ -x "$bin" ] || { echo "bench/load: no binary at $bin (build zenivolta-test first)" >&2; exit 1; }
for tool in wrk curl openssl bc; do
  command -v "$tool" >/dev/null || { echo "bench/load: $tool is missing" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
dur="${BENCH_DURATION:-60}"    # seconds of the panel run
ref="${BENCH_REF_DURATION:-20}" # seconds of the nginx run
warm="${BENCH_WARMUP:-10}"      # seconds of the same load before the measured run
conns=256
blocked=20

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
rate() { awk '/^Requests\/sec/ {print $2}' "$1"; }
# Socket errors and non-2xx answers of one wrk report, summed.
errors() {
  awk '/Socket errors/ {gsub(",", ""); s += $4 + $6 + $8 + $10} /Non-2xx/ {s += $NF} END {print s + 0}' "$1"
}
p99() { awk '$1 == "99%" {print $2}' "$1"; }

# --- nginx: one worker (the panel answers on one I/O thread), TLS, a small static file ---
nport="$(free_port)"
mkdir -p "$work/nginx/logs" "$work/nginx/html"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/crt.pem" 2>/dev/null
printf '{"ok":true,"data":{"user":"admin"}}\n' > "$work/nginx/html/small.json"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/nginx/crt.pem;
    ssl_certificate_key $work/nginx/key.pem;
    root $work/nginx/html;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nport"

# --- the panel: demo, TLS ---
pport="$(free_port)"
mkdir -p "$work/panel"
TMPDIR="$work/panel" "$bin" -demo -listen "127.0.0.1:$pport" 2>"$work/panel.log" &
ppid_=$!
pids+=("$ppid_")
wait_port "$pport"
home="$work/panel/zenivolta-demo-root/usr/local/zenivolta"
pass="$(cat "$home/etc/admin-password")"
cookie="$(curl -sk -D - -o /dev/null -X POST "https://127.0.0.1:$pport/api/login" \
  -d "{\"user\":\"admin\",\"password\":\"$pass\"}" | grep -io 'zenivolta_sid=[0-9a-f]*')"
call() {  # $1 action, $2 body
  curl -sk -X POST -H 'X-Zenivolta: 1' -H 'Content-Type: application/json' -H "Cookie: $cookie" \
    --data-binary "$2" "https://127.0.0.1:$pport/api/$1"
}
call me '{}' | grep -q '"ok":true' || { echo "bench/load: me does not answer" >&2; exit 1; }
call sites.list '{}' | grep -q '"ok":true' || { echo "bench/load: sites.list does not answer" >&2; exit 1; }

cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Zenivolta"] = "1"
wrk.headers["Cookie"] = "$cookie"
LUA

# --- reference: nginx, same connections ---
wrk -t2 -c"$conns" -d"${ref}s" "https://127.0.0.1:$nport/small.json" > "$work/nginx.out"

# --- 20 actions held in slow handlers for the whole run ---
: > "$work/hang.out"
for _ in $(seq "$blocked"); do
  (
    end=$((SECONDS + warm + dur + 5))
    while [ "$SECONDS" -lt "$end" ]; do
      call test.hang '{"ms":30000}' >> "$work/hang.out" || echo "hang failed" >> "$work/hang.out"
      echo >> "$work/hang.out"
    done
  ) &
  pids+=($!)
done
sleep 2

# --- the load: a warm-up (the first 256 TLS sessions and the worker threads take the panel from
# about 20 to 50 MB within 3 s; that is setting up, not growth), then the measured run with the
# panel's memory sampled each second ---
load() {  # $1 seconds, $2 report prefix
  wrk -t1 -c$((conns / 2)) -d"$1s" --latency -s "$work/post.lua" \
    "https://127.0.0.1:$pport/api/me" > "$work/$2me.out" &
  local w1=$!
  wrk -t1 -c$((conns / 2)) -d"$1s" --latency -s "$work/post.lua" \
    "https://127.0.0.1:$pport/api/sites.list" > "$work/$2list.out" &
  local w2=$!
  wait "$w1" "$w2"
}
load "$warm" warm-
(
  for _ in $(seq "$((dur + 1))"); do rss_kb "$ppid_"; sleep 1; done
) > "$work/rss" &
pids+=($!)
load "$dur" ""
sleep 2

n="$(rate "$work/nginx.out")"; m="$(rate "$work/me.out")"; l="$(rate "$work/list.out")"
errs=0
for f in warm-me warm-list me list; do errs=$((errs + $(errors "$work/$f.out"))); done
hang_ok="$(grep -c '"data":"done"' "$work/hang.out" || true)"
hang_bad="$(grep -vc -e '"data":"done"' -e '^$' "$work/hang.out" || true)"
read -r first last < <(awk '{v[NR] = $1} END {
  for (i = 1; i <= 10; i++) a += v[i]; for (i = NR - 9; i <= NR; i++) b += v[i]; print a / 10, b / 10 }' "$work/rss")
printf 'nginx static file, TLS       %9.0f req/s   (%d connections, %ss)\n' "$n" "$conns" "$ref"
printf 'panel me, TLS                %9.0f req/s   p99 %s\n' "$m" "$(p99 "$work/me.out")"
printf 'panel sites.list, TLS        %9.0f req/s   p99 %s\n' "$l" "$(p99 "$work/list.out")"
printf 'panel me + sites.list        %9.0f req/s   ratio to nginx %.2f   (%d connections, %ss)\n' \
  "$(echo "$m + $l" | bc -l)" "$(echo "($m + $l) / $n" | bc -l)" "$conns" "$dur"
printf 'errors (socket + non-2xx)    %9d          (target 0)\n' "$errs"
printf 'blocked actions              %9d held, %d answered done, %d failed\n' "$blocked" "$hang_ok" "$hang_bad"
printf 'panel RSS each second (MB)   %s\n' "$(awk '{printf "%.0f ", $1 / 1024}' "$work/rss")"
printf 'panel RSS first 10 s         %9.1f MB\n' "$(echo "$first / 1024" | bc -l)"
printf 'panel RSS last 10 s          %9.1f MB   change %+.1f %% (target within 10 %%)\n' \
  "$(echo "$last / 1024" | bc -l)" "$(echo "($last - $first) * 100 / $first" | bc -l)"
[ "$errs" -eq 0 ] && [ "$hang_bad" -eq 0 ] || { echo "bench/load: errors under load" >&2; cat "$work/me.out" "$work/list.out" >&2; exit 1; }
