#!/usr/bin/env bash
# The Debian package: scripts/package makes it from the build folder of ZV_BINARY as it is,
# lintian finds no error in it, its version is the program's, its dependencies were computed, nothing
# lands under /usr/local, and the maintainer scripts call systemctl only as they should: nothing
# on a first installation, a restart on upgrade only of a running panel, a stop on removal.
# Those run with a recording systemctl in a private mount namespace (its own /run and
# /etc/systemd/system), so the host's services are never touched. tests/bed/scenarios/95-package.sh
# installs, upgrades and purges the package for real.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
here=$(cd "$(dirname "$0")" && pwd)
src=${ZV_SRC:-$(cd "$here/../.." && pwd)}
. "$here/lib/check.sh"
fails=0
build=$(cd "${ZV_BUILD_DIR:-$(dirname "$ZV_BINARY")}" && pwd)
[ -f "$build/CMakeCache.txt" ] || { echo "FAIL $build is not a CMake build folder"; exit 1; }
for tool in lintian dpkg-shlibdeps unshare; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool is missing (scripts/deps/package.txt)"; exit 1; }
done

T=$(mktemp -d /tmp/zv-real-package.XXXXXX)
trap 'rm -rf "$T"' EXIT

if ! deb=$(ZV_BUILD_DIR=$build bash "$src/scripts/package" "$T" 2>"$T/package.log" | tail -n 1) ||
  [ ! -f "$deb" ]; then
  tail -n 20 "$T/package.log"
  echo "FAIL scripts/package"
  exit 1
fi
ok "scripts/package built $(basename "$deb")"

version=$("$ZV_BINARY" version)
check "package version is the program's ($version)" \
  test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "file name carries the version and architecture" \
  test "$(basename "$deb")" = "zenivolta_${version}_$(dpkg --print-architecture).deb"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libre2-9 libidn2-0 libfmt9 libboost-json1.81.0 libcrypt1 libc6; do
  check "Depends names $lib" grep -q "\b$lib\b" <<<"$depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
check "program in /usr/sbin" grep -qx './usr/sbin/zenivolta' <<<"$contents"
check "nothing under /usr/local" bash -c '! grep -q "^./usr/local" <<<"$1"' _ "$contents"
check "copyright and changelog" bash -c 'grep -qx ./usr/share/doc/zenivolta/copyright <<<"$1" &&
  grep -qx ./usr/share/doc/zenivolta/changelog.gz <<<"$1"' _ "$contents"
dpkg-deb -x "$deb" "$T/x"
check "packaged program runs and says its version" \
  test "$("$T/x/usr/sbin/zenivolta" version)" = "$version"

# Errors fail the check (and so does lintian failing to run); the warnings kept are listed.
if lintian --fail-on error --no-tag-display-limit "$deb" >"$T/lintian.out" 2>&1; then
  ok "lintian: no errors; warnings: $(grep '^W:' "$T/lintian.out" | cut -d' ' -f3 | sort -u | paste -sd' ')"
else
  grep -v '^N:' "$T/lintian.out" | head -n 20
  bad "lintian reports errors"
fi

# ---- the maintainer scripts' systemd branch, against a recording systemctl ----
dpkg-deb -e "$deb" "$T/ctl"
mkdir -p "$T/bin"
cat >"$T/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$ZV_CALLS"
[ "$1" = is-active ] && { [ "$ZV_ACTIVE" = 1 ] && exit 0; exit 3; }
exit 0
EOF
chmod 0755 "$T/bin/systemctl"
# script, arguments, systemd running (1/0), panel active (1/0), the calls wanted (";" between)
cases=(
  "postinst|configure|1|1|"
  "postinst|configure 0.1.0|1|1|is-active zenivolta;restart zenivolta"
  "postinst|configure 0.1.0|1|0|is-active zenivolta"
  "postinst|configure 0.1.0|0|1|"
  "postinst|abort-upgrade 0.1.0|1|1|"
  "prerm|upgrade $version|1|1|"
  "prerm|remove|1|1|is-active zenivolta;stop zenivolta"
  "prerm|remove|1|0|is-active zenivolta"
  "postrm|remove|1|1|disable zenivolta"
  "postrm|purge|1|1|"
  "postrm|remove|0|1|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r script args systemd active want <<<"$c"
  : >"$T/calls"
  # shellcheck disable=SC2086 # the arguments are words
  unshare -m env ZV_CALLS="$T/calls" ZV_ACTIVE="$active" PATH="$T/bin:$PATH" sh -c '
    mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/systemd/system || exit 9
    [ "$1" = 1 ] && mkdir -p /run/systemd/system
    echo "[Service]" >/etc/systemd/system/zenivolta.service
    shift
    exec sh "$@" >/dev/null 2>&1' _ "$systemd" "$T/ctl/$script" $args
  rc=$?
  got=$(paste -sd ';' "$T/calls")
  check "$script $args (systemd $systemd, active $active): «$want»" \
    test "$rc:$got" = "0:$want"
done

# The service starts the home's program: a copy there instead of the link is pointed out.
homeWarning() { # link|copy
  unshare -m sh -c '
    mount -t tmpfs tmpfs /usr/local || exit 9
    mkdir -p /usr/local/zenivolta
    if [ "$1" = link ]; then ln -s /usr/sbin/zenivolta /usr/local/zenivolta/zenivolta
    else echo copy >/usr/local/zenivolta/zenivolta; fi
    sh "$2" configure 0.1.0 2>&1 >/dev/null' _ "$1" "$T/ctl/postinst"
}
check "postinst: the home's link to the package's program passes quietly" \
  test -z "$(homeWarning link)"
check "postinst: a copy in the home is pointed out" \
  grep -q "/usr/local/zenivolta/zenivolta is not /usr/sbin/zenivolta" <<<"$(homeWarning copy)"

[ $fails = 0 ] && echo "package: all checks passed" || echo "package: $fails failed"
[ $fails = 0 ]
