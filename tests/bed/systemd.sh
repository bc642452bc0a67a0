# The systemd bed: the same Debian 12 root with systemd as PID 1, booted by systemd-nspawn on
# a fresh overlay, loopback only. Sourced by run.sh; scenarios marked "# bed: systemd" run here,
# each in a guest of its own.
#
# The guest's mount namespace is private to a holder process (unshare), so the overlay never
# shows in the host's mounts; nspawn runs inside it, in a cgroup folder of its own (nspawn
# leaves payload/ and supervisor/ under its caller's cgroup, and two guests started from one
# folder would share them). A reboot makes nspawn exit with 133: the holder boots it again on
# the same overlay. BED_PID is the guest's PID 1 (systemd), so inbed, outside and the API
# helpers work as in the namespace bed.

SD_HOLDER=
SD_CGROUP=zv-bed-$$

sdRootKey() {
  { rootKey; cat "$here/make-systemd-root.sh"; } | sha256sum | cut -c1-16
}

# getSystemdRoot: the unpacked systemd root, from the cache or built from the namespace
# root's tarball (itself from the cache or built).
getSystemdRoot() {
  local skey sdTarball
  skey=$(sdRootKey)
  sdTarball=$cache/systemd-$skey.tar.zst
  keep SD_LOWER "$cache/systemd-$skey.root"
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ -d "$cache/systemd-$skey.root" ]; then
    echo "cached root $cache/systemd-$skey.root"
    return 0
  fi
  [ -f "$tarball" ] || "$here/make-root.sh" "$tarball"
  [ -f "$sdTarball" ] || "$here/make-systemd-root.sh" "$tarball" "$sdTarball"
  local lowerDir=$cache/systemd-$skey.root
  rm -rf --one-file-system "$lowerDir.tmp"
  mkdir -p "$lowerDir.tmp"
  zstd -q -dc "$sdTarball" | tar --numeric-owner --xattrs --xattrs-include='*' -xpf - -C "$lowerDir.tmp"
  mv "$lowerDir.tmp" "$lowerDir"
  find "$cache" -mindepth 1 -maxdepth 1 -name 'systemd-*' ! -name "systemd-$skey.*" \
    -exec rm -rf --one-file-system {} +
}

# sdBoot: a guest on a fresh overlay of the systemd root (sdEnter waits for it). Not a step:
# the holder is a variable of the main shell, for teardown.
sdBoot() {
  sdStop
  rm -rf --one-file-system "$BED_WORK/upper" "$BED_WORK/ovl"
  mkdir -p "$BED_WORK/upper" "$BED_WORK/ovl" "$BED_WORK/root"
  rm -f "$BED_WORK/cookies" "$BED_WORK/nspawn.pid"
  local h
  for h in systemd unified; do
    mkdir -p "/sys/fs/cgroup/$h/$SD_CGROUP"
  done
  (
    for h in systemd unified; do
      echo "$BASHPID" >"/sys/fs/cgroup/$h/$SD_CGROUP/cgroup.procs"
    done
    exec unshare -m --propagation private \
      env -i PATH=$BED_PATH W="$BED_WORK" L="$SD_LOWER" bash -uo pipefail -c '
        mount -t overlay overlay -o "lowerdir=$L,upperdir=$W/upper,workdir=$W/ovl" "$W/root" || exit 1
        while :; do
          systemd-nspawn -D "$W/root" -M srv --boot --register=no --keep-unit \
            --private-network --console=read-only --resolv-conf=off --timezone=off </dev/null &
          echo $! >"$W/nspawn.pid"
          wait $!
          rc=$?
          echo "bed: nspawn exited with $rc"
          # 133: the guest asked for a reboot.
          [ "$rc" = 133 ] || break
        done
      '
  ) >>"$BED_WORK/guest.log" 2>&1 &
  SD_HOLDER=$!
}

# sdEnter [OLD-PID]: waits for the guest's PID 1 (another than OLD-PID after a reboot) and
# for systemd to report the system up; keeps it as BED_PID.
sdEnter() {
  local old=${1:-} i nspawn leader state
  for ((i = 0; i < 300; i++)); do
    nspawn=$(cat "$BED_WORK/nspawn.pid" 2>/dev/null || true)
    leader=
    [ -n "$nspawn" ] && leader=$(pgrep -P "$nspawn" | head -n 1 || true)
    if [ -n "$leader" ] && [ "$leader" != "$old" ] &&
      [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; then
      break
    fi
    leader=
    kill -0 "$SD_HOLDER" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$leader" ] || {
    tail -n 30 "$BED_WORK/guest.log"
    fail "the guest's systemd did not start"
  }
  keep BED_PID "$leader"
  BED_PID=$leader
  # Until systemd has its socket, systemctl cannot even ask.
  for ((i = 0; i < 300; i++)); do
    state=$(inbed timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] && break
    sleep 0.1
  done
  inbed ip link set lo up
  if [ "$state" != running ]; then
    inbed systemctl --failed --no-legend || true
    fail "the guest is «$state», not running"
  fi
}

# sdReboot: "systemctl reboot" in the guest; waits until it is running again.
sdReboot() {
  local old=$BED_PID
  inbed systemctl reboot || true
  sdEnter "$old"
}

# sdStop: a clean halt of the guest (SIGTERM to nspawn); a guest that does not halt in time is
# killed through its PID 1. The cgroup folders go with it.
sdStop() {
  [ -n "$SD_HOLDER" ] || return 0
  local nspawn i
  nspawn=$(cat "$BED_WORK/nspawn.pid" 2>/dev/null || true)
  [ -n "$nspawn" ] && kill -TERM "$nspawn" 2>/dev/null
  for ((i = 0; i < 200; i++)); do
    kill -0 "$SD_HOLDER" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SD_HOLDER" 2>/dev/null; then
    # The guest's PID 1 first (also when it was never entered): killing nspawn alone would
    # leave the guest running.
    local leader=$BED_PID
    [ -n "$leader" ] || { [ -n "$nspawn" ] && leader=$(pgrep -P "$nspawn" | head -n 1); }
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
    [ -n "$nspawn" ] && kill -KILL "$nspawn" 2>/dev/null
    kill -KILL "$SD_HOLDER" 2>/dev/null
  fi
  wait "$SD_HOLDER" 2>/dev/null
  SD_HOLDER=
  BED_PID=
  # Whatever still runs in the guest's cgroup folder is the guest's (an nspawn stopped while
  # it was still starting the guest leaves the guest running); the folders empty only once the
  # last of them is gone.
  local h pid
  for pid in $(find "/sys/fs/cgroup/systemd/$SD_CGROUP" -name cgroup.procs -exec cat {} + 2>/dev/null); do
    kill -KILL "$pid" 2>/dev/null
  done
  for ((i = 0; i < 50; i++)); do
    for h in systemd unified; do
      [ -d "/sys/fs/cgroup/$h/$SD_CGROUP" ] &&
        find "/sys/fs/cgroup/$h/$SD_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    [ -d "/sys/fs/cgroup/systemd/$SD_CGROUP" ] || [ -d "/sys/fs/cgroup/unified/$SD_CGROUP" ] || return 0
    sleep 0.1
  done
  echo "bed: cgroup folders $SD_CGROUP left behind" >&2
  return 0
}

# sdUnit: the PID systemd runs a unit's main process as (0 when it runs none).
sdMainPID() {
  inbed systemctl show -p MainPID --value "$1"
}
