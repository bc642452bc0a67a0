#!/usr/bin/env bash
# Builds the root the systemd bed boots, from the namespace bed's cached root (the tarball in
# $1), and packs it into $2.
#
# On top of that root: systemd as init (systemd-sysv) and D-Bus, a local apt repository that
# stands in for the mirror (the guest has loopback only, so the panel's own apt-get calls are
# answered from it, unchanged), and the state of a fresh server: no daemon enabled that its
# administrator did not ask for, no policy-rc.d, a machine id of its own.
set -euo pipefail

base=${1:?usage: make-systemd-root.sh BASE.tar.zst OUT.tar.zst}
out=${2:?usage: make-systemd-root.sh BASE.tar.zst OUT.tar.zst}

# Installed into the root: what makes systemd PID 1 and lets systemctl talk to it.
install=(systemd-sysv dbus libpam-systemd)
# Removed from the root: a fresh server has no mail software, and mail setup refuses a host
# where some is installed that it did not install itself.
purge=(postfix dovecot-core dovecot-imapd dovecot-lmtpd opendkim opendkim-tools)
# Downloaded into the local repository only: what the panel may ask apt for during a scenario
# beyond what the root already holds (PHP 8.2's remaining extensions from the panel's own list,
# an extension a scenario installs through the console, and the mail software removed above).
repo=(php8.2-gd php8.2-curl php8.2-mbstring php8.2-xml php8.2-zip php8.2-intl php8.2-bcmath
  php8.2-opcache php8.2-sqlite3 php8.2-imagick php8.2-soap php8.2-redis "${purge[@]}")
# Services the packages enabled when they were installed; a fresh server runs none of them
# until setup (or the administrator) enables them, and apache2 would take nginx's port.
disable=(apache2 apache-htcacheclean nginx mariadb named php8.2-fpm cron pure-ftpd inetd)
repoDir=/var/local/zenivolta-apt

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-bed-sdroot.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
mkdir "$root"

t0=$(date +%s)
zstd -q -dc "$base" | tar --numeric-owner --xattrs --xattrs-include='*' -xpf - -C "$root"

# inroot SCRIPT: runs SCRIPT in the root under its own mount, PID, UTS and IPC namespaces (the
# host's network is shared, so apt reaches the mirror; whatever a package script starts dies
# with the PID namespace).
inroot() {
  unshare -m -p -u -i -f --kill-child --propagation private \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ROOT="$root" SCRIPT="$1" bash -euo pipefail -c '
      hostname srv
      mount -t proc proc "$ROOT/proc"
      mount --rbind /dev "$ROOT/dev"
      mount -t tmpfs tmpfs "$ROOT/run"
      chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        LANG=C.UTF-8 bash -euo pipefail -c "$SCRIPT"
    '
}

# The host's resolver while apt reaches the mirror; the guest's own BIND afterwards.
cp /etc/resolv.conf "$root/etc/resolv.conf"
inroot "
  apt-get -qq update
  apt-get -y -qq -o Dpkg::Use-Pty=0 install --no-install-recommends ${install[*]}
  apt-get -y -qq -o Dpkg::Use-Pty=0 purge ${purge[*]}
  apt-get -y -qq -o Dpkg::Use-Pty=0 install -d --no-install-recommends ${repo[*]}
  systemctl disable ${disable[*]}
" >"$work/install.log" 2>&1 || {
  tail -n 40 "$work/install.log" >&2
  echo "make-systemd-root: installing systemd failed" >&2
  exit 1
}
t1=$(date +%s)
echo "make-systemd-root: systemd installed, repository downloaded in $((t1 - t0)) s" >&2

# The mirror's place is taken by the local repository; what apt downloaded fills it.
mkdir -p "$root$repoDir"
find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec mv -t "$root$repoDir" {} +
(cd "$root$repoDir" && dpkg-scanpackages -m . /dev/null 2>/dev/null >Packages)
[ -s "$root$repoDir/Packages" ] || { echo "make-systemd-root: the local repository is empty" >&2; exit 1; }
rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*.sources
echo "deb [trusted=yes] file:$repoDir ./" >"$root/etc/apt/sources.list.d/zenivolta-local.list"
inroot "rm -rf /var/lib/apt/lists/*; apt-get -qq update" >>"$work/install.log" 2>&1 || {
  tail -n 20 "$work/install.log" >&2
  echo "make-systemd-root: the local repository does not work" >&2
  exit 1
}

echo "nameserver 127.0.0.1" >"$root/etc/resolv.conf"

# A real server's package scripts start what they install.
rm -f "$root/usr/sbin/policy-rc.d"
# A machine id of its own: an empty one would make the first boot apply the presets, which
# enable every installed service.
head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$root/etc/machine-id"
echo >>"$root/etc/machine-id"
# The journal kept across reboots, as on an installed server.
mkdir -p "$root/var/log/journal"

mkdir -p "$(dirname "$out")"
tar --numeric-owner --xattrs --xattrs-include='*' -C "$root" -cf - . | zstd -q -3 -T0 -o "$out.tmp"
mv "$out.tmp" "$out"
t2=$(date +%s)
echo "make-systemd-root: $(ls "$root$repoDir" | grep -c '\.deb$') packages in the local repository; packed $(du -m "$out" | cut -f1) MB in $((t2 - t1)) s" >&2
