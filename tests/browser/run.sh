#!/usr/bin/env bash
# The console in Debian's Chromium against a demo panel of its own: a free loopback port,
# a private TMPDIR, stopped at the end. Prints one line per check; non-zero on failure.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${ZV_BINARY:?ZV_BINARY must name the built zenivolta}"

"$here/install.sh" || exit 1

tmp="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
TMPDIR="$tmp" "$bin" -demo -http -listen "127.0.0.1:$port" >"$tmp/panel.log" 2>&1 &
pid=$!

pwfile="$tmp/zenivolta-demo-root/usr/local/zenivolta/etc/admin-password"
for _ in $(seq 1 100); do
  if [ -s "$pwfile" ] && curl -fsS -o /dev/null "http://127.0.0.1:$port/"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL browser: panel exited at start"
    sed 's/^/  panel: /' "$tmp/panel.log" | tail -20
    exit 1
  fi
  sleep 0.1
done

mkdir -p "$here/out"
ZV_URL="http://127.0.0.1:$port" ZV_PASSWORD_FILE="$pwfile" ZV_OUT="$here/out" \
  node "$here/console.test.js"
rc=$?
if [ $rc -ne 0 ]; then
  echo "  (panel log: last lines)"
  tail -15 "$tmp/panel.log" | sed 's/^/  panel: /'
fi
exit $rc
