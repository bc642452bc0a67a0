# Reporting and small helpers shared by the real-program checks: one line per check, "ok" or
# "FAIL", failures counted in the caller's $fails.
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fails=$((fails + 1)); }
check() { local name=$1; shift; if "$@"; then ok "$name"; else bad "$name"; fi; }
# A loopback port nothing is bound to at the moment of asking, below the kernel's range of
# ephemeral ports: a port there can be free of listeners and still be the local end of a
# connection some other test (or bed) holds, and a server then fails to bind it.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    python3 -c 'import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))' "$p" 2>/dev/null && { echo "$p"; return; }
  done
}
