#!/usr/bin/env bash
# Clients that ask for the console's largest file (/vendor/xterm.js, ~488 KB) with the smallest
# receive window and never read it: the panel's resident memory with 1,000 of them (from 8
# loopback addresses) against the same panel idle in the same run, the memory each one costs,
# and whether a fresh client is still answered. Reference: idle RSS; the ratio should stay near
# 1 (an answer nobody reads costs the panel no copy of its own). Builds nothing: uses
# build/zenivolta (or $ZV_BINARY). Needs python3 and curl.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${ZV_BINARY:-$root/build/zenivolta}"
[ -x "$bin" ] || { echo "bench/stuck: no binary at $bin (build first)" >&2; exit 1; }
for tool in python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench/stuck: $tool is missing" >&2; exit 1; }
done
clients="${BENCH_CLIENTS:-1000}"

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

port="$(free_port)"
ulimit -n 4096 2>/dev/null || true
TMPDIR="$work" "$bin" -demo -http -listen "127.0.0.1:$port" 2>"$work/panel.log" &
panel=$!
pids+=("$panel")
wait_port "$port" || { echo "bench/stuck: the panel did not start" >&2; cat "$work/panel.log" >&2; exit 1; }
# Warm: the file served once, so the idle figure holds what serving it costs anyway.
curl -s -o /dev/null "http://127.0.0.1:$port/vendor/xterm.js"
sleep 1
idle="$(rss_kb "$panel")"

python3 - "$port" "$clients" "$work/ready" <<'PY' &
import socket, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for i in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    s.bind(("127.0.0.%d" % (2 + i % 8), 0))
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /vendor/xterm.js HTTP/1.1\r\nHost: x\r\n\r\n")
    except OSError:
        pass
    held.append(s)
open(ready, "w").close()
time.sleep(3600)
PY
pids+=("$!")
for _ in $(seq 600); do [ -e "$work/ready" ] && break; sleep 0.1; done
sleep 3
stuck="$(rss_kb "$panel")"
fresh="$(curl -s -m 20 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/vendor/xterm.js" || true)"

echo "clients that never read:  $clients"
echo "panel RSS idle:            ${idle} KiB"
echo "panel RSS with them:       ${stuck} KiB"
awk -v a="$stuck" -v b="$idle" -v n="$clients" \
  'BEGIN { printf "ratio to idle:             %.2f\nper client:                %.1f KiB\n", a / b, (a - b) / n }'
echo "a fresh client:            HTTP ${fresh:-none}"
