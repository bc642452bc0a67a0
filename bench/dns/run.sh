#!/usr/bin/env bash
# Zone benchmark: a zone of RECORDS records (default 5000) served by a real named, chrooted into
# a scratch root; the action dns.record.save (validate, render, write, named-checkzone,
# named-checkconf, rndc reconfig + reload, state save) timed end to end against named-checkzone
# alone on the same zone file, RUNS times each (default 15), medians printed.
# Needs root (named -t), bind9 and bind9-utils. Builds nothing: BUILD (default build/ of the
# repository) must hold zv-dns-bench.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
tool="$build/zv-dns-bench"
[ -x "$tool" ] || { echo "bench/dns: $tool not built (ninja -C $build zv-dns-bench)" >&2; exit 1; }
command -v named >/dev/null || { echo "bench/dns: named missing (apt-get install bind9 bind9-utils)" >&2; exit 1; }

R="$(mktemp -d /tmp/zv-bench-dns.XXXXXX)"
chmod 755 "$R"
cleanup() {
  [ -f "$R/run/named/named.pid" ] && kill "$(cat "$R/run/named/named.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$R"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
dns_port=$(free_port)
ctl_port=$(free_port)

mkdir -p "$R"/etc/bind/zenivolta "$R"/var/cache/bind "$R"/run/named "$R"/usr/sbin
touch "$R/usr/sbin/named"  # the panel's sign that BIND is installed
rndc-confgen -a -k zvbench -c "$R/etc/bind/rndc.key" >/dev/null 2>&1
chmod 644 "$R/etc/bind/rndc.key"
cat >"$R/etc/bind/named.conf" <<CONF
include "/etc/bind/rndc.key";
controls { inet 127.0.0.1 port $ctl_port allow { 127.0.0.1; } keys { zvbench; }; };
options {
  directory "/var/cache/bind";
  pid-file "/run/named/named.pid";
  listen-on port $dns_port { 127.0.0.1; };
  listen-on-v6 { none; };
  recursion no;
  dnssec-validation no;
};
include "/etc/bind/zenivolta-zones.conf";
CONF
echo '// empty until the panel writes it' >"$R/etc/bind/zenivolta-zones.conf"
chown bind:bind "$R/var/cache/bind" "$R/run/named"
named -t "$R" -c /etc/bind/named.conf -u bind </dev/null >/dev/null 2>&1
for _ in $(seq 50); do
  rndc -s 127.0.0.1 -p "$ctl_port" -k "$R/etc/bind/rndc.key" status >/dev/null 2>&1 && break
  sleep 0.2
done

"$tool" "$R" "$ctl_port" "${RECORDS:-5000}" "${RUNS:-15}"
# The zone really is served after the last save.
dig +short -p "$dns_port" @127.0.0.1 h0.bench.example A
