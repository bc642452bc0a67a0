#!/usr/bin/env bash
# The real-server bed: a Debian 12 root in new mount, PID, network, UTS and IPC namespaces
# (no systemd, loopback only) where the panel runs for real and is driven through its API.
#
#   ZV_BINARY=build/zenivolta tests/bed/run.sh [scenario-name-pattern ...]
#
# ZV_BED_CACHE   where finished roots are cached (default /var/cache/zenivolta-bed)
# ZV_BED_KEEP=1  keep the scratch directory (logs, the overlay's upper layer) for a look
# ZV_BED_SERIAL=1  without patterns, every scenario in one bed, one after another
#
# A scenario runs when its file name contains one of the patterns; without patterns, all of
# them run, in the groups below, each group in a bed of its own and the groups at once: the
# scenarios mostly wait (for services, cron's next minute, FTP logins), so three beds take
# little more than the longest group. Prints one line per step (a group's lines together, when
# it ends) and ends with "N passed, N failed"; exits non-zero when anything failed or the bed
# could not run at all.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ZV_SRC=${ZV_SRC:-$(cd "$here/../.." && pwd)}
ZV_BINARY=${ZV_BINARY:-$ZV_SRC/build/zenivolta}
cache=${ZV_BED_CACHE:-/var/cache/zenivolta-bed}
only=("$@")

# Each scenario in exactly one group (a new scenario joins the first group until placed).
# Scenarios share their group's bed in order; those from 90 on start fresh servers anyway.
BED_GROUPS=(
  "10- 20- 30- 50- 55- 60- 85-"
  "40- 80-"
  "90- 95- 96- 97-"
  "98-"
)
if [ ${#only[@]} -eq 0 ] && [ "${ZV_BED_SERIAL:-}" != 1 ]; then
  export ZV_SRC ZV_BINARY ZV_BED_CACHE=$cache
  # The root is built (or unpacked) once, before the groups race for it.
  logs=$(mktemp -d "${TMPDIR:-/tmp}/zv-bed-groups.XXXXXX")
  placed=" ${BED_GROUPS[*]} "
  for s in "$here"/scenarios/[0-9][0-9]-*.sh; do
    n=$(basename "$s")
    [[ $placed == *" ${n:0:3} "* ]] || BED_GROUPS[0]+=" ${n:0:3}"
  done
  pids=()
  for i in "${!BED_GROUPS[@]}"; do
    # shellcheck disable=SC2086
    bash "$here/run.sh" ${BED_GROUPS[$i]} >"$logs/$i.log" 2>&1 &
    pids+=($!)
    [ "$i" = 0 ] && sleep 1  # the first takes the root's lock; the others wait for it there
  done
  status=0 passed=0 failed=0
  for i in "${!BED_GROUPS[@]}"; do
    wait "${pids[$i]}" || status=1
    echo "=== bed group $((i + 1)): ${BED_GROUPS[$i]}"
    cat "$logs/$i.log"
    set -- $(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$logs/$i.log" | tail -n 1)
    passed=$((passed + ${1:-0}))
    failed=$((failed + ${2:-1}))
  done
  rm -rf "$logs"
  echo "bed: all groups: $passed passed, $failed failed"
  [ "$status" = 0 ] && [ "$failed" = 0 ]
  exit
fi

. "$here/lib.sh"
. "$here/sources.sh"
. "$here/systemd.sh"

cannot() {
  echo "bed: cannot run here: $*"
  BED_FAILED=$((BED_FAILED + 1))
  summary
  exit 1
}

# ---- can this machine hold a bed at all? Never a silent skip. ----
[ "$(id -u)" = 0 ] || cannot "needs root (namespaces, chroot, mounts)"
for tool in unshare nsenter chroot mmdebstrap zstd tar curl jq pgrep flock; do
  command -v "$tool" >/dev/null || cannot "$tool is missing (scripts/install-deps installs it)"
done
unshare -m -p -n -u -i -f --propagation private true 2>/dev/null ||
  cannot "new mount, PID, network, UTS and IPC namespaces are not allowed"
[ -x "$ZV_BINARY" ] || cannot "no panel binary at $ZV_BINARY (build it or set ZV_BINARY)"
ZV_BINARY=$(readlink -f "$ZV_BINARY")

BED_WORK=$(mktemp -d "${TMPDIR:-/tmp}/zv-bed.XXXXXX")
BED_PID=
holder=
teardown() {
  if [ -n "$SD_HOLDER" ]; then
    sdStop
  else
    # PID 1 of the bed: the kernel ends everything else in its namespaces with it, and the
    # overlay and other mounts vanish with the mount namespace. The holder too, whether or not
    # the bed got its PID 1: unshare takes its child along (--kill-child), and a holder left
    # alive would keep this script waiting for it.
    [ -n "$BED_PID" ] && kill -KILL "$BED_PID" 2>/dev/null
    [ -n "$holder" ] && kill -KILL "$holder" 2>/dev/null
  fi
  [ -n "$holder" ] && wait "$holder" 2>/dev/null
  if [ "${ZV_BED_KEEP:-}" = 1 ]; then
    echo "bed: kept $BED_WORK" >&2
  else
    rm -rf --one-file-system "$BED_WORK"
  fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

# ---- the root: from the cache keyed by the package list, else built fresh ----
rootKey() {
  {
    cat "$here/packages.txt" "$here/make-root.sh"
    bedSources | while read -r f; do cat "$f"; done
  } | sha256sum | cut -c1-16
}
key=$(rootKey)
tarball=$cache/$key.tar.zst
lower=$cache/$key.root

# The root comes as a tarball (what a fresh machine builds, ~200 MB) and is kept unpacked
# beside it: the overlay never writes to its lower layer, so every run can share it, and a
# run removes only its own small upper layer (removing 800 MB of small files takes minutes
# on a busy disk).
getRoot() {
  mkdir -p "$cache"
  # One build at a time; a second run waits and then finds it.
  exec 9>"$cache/.lock"
  flock 9
  if [ -d "$lower" ]; then
    echo "cached root $lower"
    return 0
  fi
  if [ -f "$tarball" ]; then
    echo "cached tarball $tarball"
  else
    "$here/make-root.sh" "$tarball"
  fi
  rm -rf --one-file-system "$lower.tmp"
  mkdir -p "$lower.tmp"
  zstd -q -dc "$tarball" | tar --numeric-owner --xattrs --xattrs-include='*' -xpf - -C "$lower.tmp"
  mv "$lower.tmp" "$lower"
  # Roots of other package lists are of no more use.
  find "$cache" -mindepth 1 -maxdepth 1 ! -name "$key.*" ! -name .lock ! -name 'systemd-*' \
    -exec rm -rf --one-file-system {} +
}

# The bed's PID 1 is tini in a chroot on an overlay of the unpacked root, so the cached
# tarball and the unpacked copy stay as built; everything the run writes lands in upper.
# Started from the main shell (not inside a step) so that teardown can wait for it.
startHolder() {
  unshare -m -p -n -u -i -f --kill-child --propagation private \
    env -i PATH=$BED_PATH W="$BED_WORK" L="$lower" bash -euo pipefail -c '
      R=$W/root
      mount -t overlay overlay -o "lowerdir=$L,upperdir=$W/upper,workdir=$W/ovl" "$R"
      mount -t proc proc "$R/proc"
      mount -t sysfs -o ro sysfs "$R/sys"
      mount -t tmpfs -o mode=0755,nosuid tmpfs "$R/dev"
      for d in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
        set -- $d
        mknod -m 0666 "$R/dev/$1" c "$2" "$3"
      done
      mkdir "$R/dev/pts" "$R/dev/shm"
      mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$R/dev/pts"
      ln -s pts/ptmx "$R/dev/ptmx"
      ln -s /proc/self/fd "$R/dev/fd"
      ln -s /proc/self/fd/0 "$R/dev/stdin"
      ln -s /proc/self/fd/1 "$R/dev/stdout"
      ln -s /proc/self/fd/2 "$R/dev/stderr"
      mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
      mount -t tmpfs -o mode=0755 tmpfs "$R/run"
      mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
      hostname srv
      exec chroot "$R" /usr/bin/tini -s -- sleep infinity
    ' >"$BED_WORK/holder.log" 2>&1 &
  holder=$!
}
enterBed() {
  local i child
  for ((i = 0; i < 100; i++)); do
    child=$(pgrep -P "$holder" | head -n 1)
    if [ -n "$child" ] && [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$BED_WORK/root/usr/bin/tini" ]; then
      keep BED_PID "$child"
      return 0
    fi
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  cat "$BED_WORK/holder.log"
  fail "the bed's PID 1 did not start"
}

# freshBed: throws the bed so far away and starts a new one on a fresh overlay of the cached
# root (enterBed enters it). Not a step: the bed's PID 1 and the holder are variables of the
# main shell. Scenarios that begin from a fresh server use it.
freshBed() {
  # Both, not only PID 1: an old bed still alive keeps its overlay mounted on upper/ and ovl/,
  # and the kernel then refuses the new bed's overlay on the same folders.
  kill -KILL "$BED_PID" 2>/dev/null
  kill -KILL "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  rm -rf --one-file-system "$BED_WORK/upper" "$BED_WORK/ovl"
  mkdir -p "$BED_WORK/upper" "$BED_WORK/ovl"
  rm -f "$BED_WORK/cookies"
  BED_PID=
  startHolder
}

# freshServer LABEL: a fresh overlay brought up as the run's own bed is (services, the panel
# set up, started and logged in), for scenarios that judge the whole file system afterwards.
freshServer() {
  freshBed
  must "$1: a fresh overlay entered" enterBed
  must "$1: isolated, loopback only, no systemd" isolated
  must "$1: rsyslog and php-fpm started" startServices
  must "$1: panel binary and its libraries" installPanel
  must "$1: server prepared by the panel's setup" setupServer
  must "$1: admin password set" setPassword
  must "$1: panel serves HTTPS" startPanel
  must "$1: login as admin" login
}

isolated() {
  is "$(inbed cat /proc/1/comm)" tini "PID 1 of the bed"
  is "$(inbed hostname)" srv "host name"
  inbed ip link set lo up
  # Loopback only: nothing to reach a registry or the host's services through.
  is "$(inbed ip -o link show | grep -vc ': lo:')" 0 "network interfaces besides lo"
  is "$(inbed test -e /run/systemd/system && echo yes || echo no)" no "systemd present"
}

startServices() {
  inbed rsyslogd
  inbed mkdir -p /run/php
  inbed php-fpm8.2 -D
  for p in rsyslogd php-fpm8.2; do
    running "$p" || fail "$p is not running"
  done
}

# The panel's own setup command prepares the server ("setup none": PHP 8.2 is already there
# and phpMyAdmin cannot be downloaded from inside); it also starts MariaDB, BIND, Pure-FTPd and
# cron. ZV_BED_SETUP=0 prepares by hand instead, as setup would: the panel's directories, the
# shared nginx settings, nginx started. Scenario 90-setup proves setup on a fresh overlay.
setupServer() {
  if [ "${ZV_BED_SETUP:-1}" = 1 ]; then
    local out rc=0 bad
    out=$(inbed timeout 600 /usr/local/zenivolta/zenivolta setup none 2>&1) || rc=$?
    printf '%s\n' "$out"
    is "$rc" 0 "setup exit status"
    is "$(printf '%s\n' "$out" | head -n 1)" "Настройка сервера:" "first line"
    # No systemd in the bed: the unit step says it was skipped.
    bad=$(printf '%s\n' "$out" | sed 1d | grep -v '… готово$' |
      grep -v '• служба zenivolta… пропущено: systemd не найден' || true)
    [ -z "$bad" ] || fail "setup steps not done: $bad"
  else
    prepareLikeSetup
  fi
  running nginx || fail "nginx is not running"
  inbed nginx -t
  inbed test -f /etc/nginx/conf.d/zenivolta.conf || fail "no shared nginx settings"
}

prepareLikeSetup() {
  local tpl=$ZV_SRC/templates/nginx-global.conf
  [ -f "$tpl" ] || fail "no $tpl"
  inbed mkdir -p -m 0755 /etc/nginx/zenivolta/vhosts /etc/nginx/zenivolta/custom \
    /etc/nginx/zenivolta/ssl /var/www/zenivolta-acme/.well-known/acme-challenge \
    /run/zenivolta-php /var/backups/zenivolta /usr/local/zenivolta/bin /usr/local/zenivolta/www
  inbed chmod 0700 /var/backups/zenivolta
  inbed sh -c 'cat >/etc/nginx/conf.d/zenivolta.conf' <"$tpl"
  inbed nginx -t
  inbed nginx
}

installPanel() {
  inbed mkdir -p /usr/local/zenivolta
  inbed sh -c 'cat >/usr/local/zenivolta/zenivolta && chmod 0755 /usr/local/zenivolta/zenivolta' <"$ZV_BINARY"
  local missing
  missing=$(inbed ldd /usr/local/zenivolta/zenivolta | grep 'not found' || true)
  [ -z "$missing" ] || fail "libraries missing in the bed (add them to packages.txt): $missing"
  is "$(inbed /usr/local/zenivolta/zenivolta version)" 0.1.7 "version"
}

setPassword() {
  local pw
  pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  keep BED_PASSWORD "$pw"
  local out
  out=$(inbed /usr/local/zenivolta/zenivolta passwd "$pw")
  has "$out" "Пароль администратора изменён" "passwd output"
}

# startPanel: the panel as a real server would run it (as root, HTTPS, no demo), its log in
# /var/log/zenivolta.log of the bed; waits until it answers.
startPanel() {
  local pid i
  pid=$(inbed bash -c 'setsid /usr/local/zenivolta/zenivolta -listen 127.0.0.1:3333 \
    </dev/null >>/var/log/zenivolta.log 2>&1 & echo $!')
  keep BED_PANEL_PID "$pid"
  for ((i = 0; i < 150; i++)); do
    if outside curl -sk --noproxy '*' --max-time 2 -o /dev/null "$BED_PANEL/"; then
      return 0
    fi
    inbed kill -0 "$pid" 2>/dev/null || {
      panellog | tail -n 20
      fail "the panel exited"
    }
    sleep 0.2
  done
  panellog | tail -n 20
  fail "the panel does not answer on $BED_PANEL"
}

# login: as the console does; the session cookie lands in the run's cookie jar.
login() {
  local out
  out=$(jq -cn --arg p "$BED_PASSWORD" '{user: "admin", password: $p}' |
    outside curl -sS -k --noproxy '*' --max-time 20 -c "$BED_WORK/cookies" \
      -H 'Content-Type: application/json' --data-binary @- "$BED_PANEL/api/login")
  is "$out" '{"ok":true}' "login answer"
  grep -q zenivolta_sid "$BED_WORK/cookies" || fail "no session cookie"
  local me
  me=$(apiok me)
  is "$(jq -r .user <<<"$me")" admin "me.user"
  is "$(jq -r .demo <<<"$me")" false "me.demo"
}

# stopPanel / restartPanel: for scenarios that kill the panel (sessions end with it).
stopPanel() {
  inbed kill -KILL "$BED_PANEL_PID"
  local i
  for ((i = 0; i < 50; i++)); do
    inbed kill -0 "$BED_PANEL_PID" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "the panel survived SIGKILL"
}
restartPanel() {
  startPanel
  . "$BED_WORK/kept"
  login
}

# report: the closing lines; after failures the end of the panel's log comes first.
report() {
  if [ "$BED_FAILED" != 0 ] && [ -n "$BED_PID" ]; then
    echo "-- end of the panel's log:"
    if [ "${BED_SYSTEMD:-}" = 1 ]; then
      inbed journalctl -u zenivolta -n 30 --no-pager 2>/dev/null | sed 's/^/   /'
    else
      inbed tail -n 30 /var/log/zenivolta.log 2>/dev/null | sed 's/^/   /'
    fi
  fi
  summary
}

# must NAME CMD...: a step nothing after it can do without.
must() {
  step "$@"
  [ "$BED_LAST_RC" = 0 ] && return 0
  echo "bed: cannot continue"
  report
  exit 1
}

# ---- the scenarios chosen: those marked "# bed: systemd" boot a guest each, the rest share
# the namespace bed ----
selected=() systemdOnes=()
for s in "$here"/scenarios/[0-9][0-9]-*.sh; do
  [ -f "$s" ] || continue
  if [ ${#only[@]} -gt 0 ]; then
    match=0
    for o in "${only[@]}"; do
      case $(basename "$s") in *"$o"*) match=1 ;; esac
    done
    [ "$match" = 1 ] || continue
  fi
  if grep -qx '# bed: systemd' "$s"; then
    systemdOnes+=("$s")
  else
    selected+=("$s")
  fi
done

# runSystemd: each marked scenario in a guest of its own, booted on a fresh overlay.
runSystemd() {
  [ ${#systemdOnes[@]} -gt 0 ] || return 0
  command -v systemd-nspawn >/dev/null ||
    cannot "systemd-nspawn is missing (package systemd-container; scripts/install-deps installs it)"
  [ -d /sys/fs/cgroup/systemd ] && [ -d /sys/fs/cgroup/unified ] ||
    cannot "no name=systemd and unified cgroup hierarchies under /sys/fs/cgroup"
  if [ -n "$BED_PID" ]; then
    kill -KILL "$BED_PID" 2>/dev/null
    wait "$holder" 2>/dev/null
    BED_PID= holder=
  fi
  must "Debian 12 root with systemd (cache: $cache)" getSystemdRoot
  . "$BED_WORK/kept"
  BED_SYSTEMD=1
  local s
  for s in "${systemdOnes[@]}"; do
    echo "== $(basename "$s" .sh) (systemd)"
    sdBoot
    must "systemd is PID 1 of a fresh guest and reports it running" sdEnter
    . "$s"
    sdStop
  done
}

# ---- the run ----
t0=$(date +%s)
if [ ${#selected[@]} -eq 0 ]; then
  runSystemd
  echo "bed: finished in $(($(date +%s) - t0)) s"
  report
  exit
fi
must "Debian 12 root (cache: $cache)" getRoot
mkdir -p "$BED_WORK/upper" "$BED_WORK/ovl" "$BED_WORK/root"
startHolder
must "namespaces entered, tini as PID 1" enterBed
must "isolated: own host name, loopback only, no systemd" isolated
must "rsyslog and php-fpm 8.2 started without systemd" startServices
must "panel binary and its libraries in the bed" installPanel
must "server prepared: panel directories, shared nginx settings, nginx running" setupServer
must "zenivolta passwd sets the admin password" setPassword
must "panel serves HTTPS on 127.0.0.1:3333" startPanel
must "login as admin over the API" login
echo "bed: ready in $(($(date +%s) - t0)) s"

for s in "${selected[@]}"; do
  echo "== $(basename "$s" .sh)"
  . "$s"
done

step "nginx still running" running nginx
runSystemd
echo "bed: finished in $(($(date +%s) - t0)) s"
report
