#!/usr/bin/env bash
# Builds the bed's Debian 12 root and packs it into the tarball named by $1.
#
# Two steps: a minbase root first, then the services installed inside it under new mount,
# PID, UTS and IPC namespaces (the host's network is shared so apt reaches the mirror; any
# daemon a package script starts dies with the PID namespace). Installing in one
# mmdebstrap call would leak the host's name into /etc/hostname and postfix.
set -euo pipefail

out=${1:?usage: make-root.sh OUT.tar.zst}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/sources.sh"

bedHost=srv
bedDomain=bed.test

mapfile -t sources < <(bedSources)
[ ${#sources[@]} -gt 0 ] || { echo "make-root: no Debian apt sources found on this machine" >&2; exit 1; }
mapfile -t words < <(sed 's/#.*//' "$here/packages.txt" | tr -s ' \t' '\n' | sed '/^$/d')
pkgs=() unpack=()
for w in "${words[@]}"; do
  case $w in
  unpack:*) unpack+=("${w#unpack:}") ;;
  *) pkgs+=("$w") ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-bed-root.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root

t0=$(date +%s)
mmdebstrap --quiet --mode=root --variant=minbase bookworm "$root" "${sources[@]}"
t1=$(date +%s)
echo "make-root: minbase root in $((t1 - t0)) s" >&2

# Identity of the bed, before any package script reads it.
echo "$bedHost" >"$root/etc/hostname"
cat >"$root/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.0.1	$bedHost.$bedDomain $bedHost
::1	localhost ip6-localhost ip6-loopback
EOF
echo "$bedHost.$bedDomain" >"$root/etc/mailname"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\n# Services are started by the bed, never by package scripts.\nexit 101\n' \
  >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"

cat >"$work/preseed" <<EOF
postfix postfix/main_mailer_type select Internet Site
postfix postfix/mailname string $bedHost.$bedDomain
pure-ftpd-common pure-ftpd/standalone-or-inetd select standalone
EOF
cp "$work/preseed" "$root/tmp/preseed"

# The install runs in its own mount namespace: /proc and /dev are mounted there only.
unshare -m -p -u -i -f --kill-child --propagation private \
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ROOT="$root" PKGS="${pkgs[*]}" UNPACK="${unpack[*]}" \
  bash -euo pipefail -c '
    hostname srv
    mount -t proc proc "$ROOT/proc"
    mount --rbind /dev "$ROOT/dev"
    mount -t tmpfs tmpfs "$ROOT/run"
    chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      LANG=C.UTF-8 PKGS="$PKGS" UNPACK="$UNPACK" bash -euo pipefail -c "
        debconf-set-selections /tmp/preseed
        apt-get -qq update
        apt-get -y -qq -o Dpkg::Use-Pty=0 install --no-install-recommends \$PKGS
        cd /tmp
        for p in \$UNPACK; do
          apt-get -qq download \$p
          dpkg-deb -x \${p}_*.deb /opt/\$p
          rm -f \${p}_*.deb
          echo \"Setting up \$p (unpacked in /opt/\$p)\"
        done
        apt-get clean
      "
  ' >"$work/install.log" 2>&1 || {
  tail -n 40 "$work/install.log" >&2
  echo "make-root: package installation failed" >&2
  exit 1
}
t2=$(date +%s)
echo "make-root: $(grep -c '^Setting up ' "$work/install.log" || true) packages installed in $((t2 - t1)) s" >&2

# What setup leaves as a real administrator would: the services' own files, adjusted for a
# machine without systemd and without a way out.
rm -f "$root/tmp/preseed"
echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"
# imklog would drain the host's kernel log.
sed -i 's/^module(load="imklog"/#&/' "$root/etc/rsyslog.conf"
sed -i 's/^STANDALONE_OR_INETD=.*/STANDALONE_OR_INETD=standalone/' "$root/etc/default/pure-ftpd-common"
# The Sury repository cannot be reached from inside: mark it as configured, so the panel
# relies on Debian's own PHP 8.2 as it would with a local mirror.
echo "# Marked as configured by the bed: Debian's own PHP packages are used." \
  >"$root/etc/apt/sources.list.d/php-sury.list"

mkdir -p "$(dirname "$out")"
tar --numeric-owner --xattrs --xattrs-include='*' -C "$root" -cf - . | zstd -q -3 -T0 -o "$out.tmp"
mv "$out.tmp" "$out"
t3=$(date +%s)
echo "make-root: packed $(du -m "$out" | cut -f1) MB in $((t3 - t2)) s" >&2
