#!/usr/bin/env bash
# The file manager's archive, copy and link handling, pure-pw and crontab, each through the
# panel's own code (zv-real-files) against the real programs. An attack table: archives with
# "../" members, link members and links already in the target, a set-id root file, folders
# that link elsewhere, a copy onto a planted link. Every case must leave the victim file
# outside the target untouched. A throwaway system account plays the site user; its
# directory under /var/www, its crontab and the account are removed at the end.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
drv="$(dirname "$ZV_BINARY")/zv-real-files"
[ -x "$drv" ] || { echo "FAIL zv-real-files not built next to $ZV_BINARY"; exit 1; }
for p in tar:tar zip:zip unzip:unzip pure-pw:pure-ftpd crontab:cron python3:python3; do
  command -v "${p%%:*}" >/dev/null || apt-get install -y -q --no-install-recommends "${p#*:}" >/dev/null
done

T=$(mktemp -d /tmp/zv-real-files.XXXXXX)
chmod 755 "$T"
SU=zvf$(printf '%04x' $((RANDOM % 65536)))
HOMEDIR=/var/www/$SU
fails=0
cleanup() {
  crontab -u "$SU" -r >/dev/null 2>&1
  # The throwaway account's own, in this PID namespace only: the bed's namespaces may run at
  # the same time, with users of the same number.
  for p in $(pgrep --ns $$ --nslist pid -u "$SU"); do kill -KILL "$p"; done 2>/dev/null
  id "$SU" >/dev/null 2>&1 && userdel "$SU" >/dev/null 2>&1
  getent group "$SU" >/dev/null && groupdel "$SU" >/dev/null 2>&1
  rm -rf "$T" "$HOMEDIR"
}
trap cleanup EXIT
. "$(dirname "$0")/lib/check.sh"

useradd -r -M -d "$HOMEDIR" -s /bin/bash -U "$SU"
mkdir -p "$HOMEDIR/data/www"
chown -R "$SU:$SU" "$HOMEDIR"
OUT=$T/outside  # root's, the user may not write here
mkdir -p "$OUT"
echo original >"$OUT/victim"
victimIntact() { [ "$(cat "$OUT/victim")" = original ] && [ "$(ls "$OUT")" = victim ]; }

# mkarchive KIND FILE SPEC...: SPEC is file:NAME:CONTENT, link:NAME:TARGET or suid:NAME
mkarchive() {
  python3 - "$@" <<'PY'
import io, sys, tarfile, zipfile, stat
kind, out, specs = sys.argv[1], sys.argv[2], sys.argv[3:]
if kind == "tar":
    with tarfile.open(out, "w") as t:
        for s in specs:
            typ, name, val = (s.split(":", 2) + [""])[:3]
            ti = tarfile.TarInfo(name)
            if typ == "link":
                ti.type, ti.linkname = tarfile.SYMTYPE, val
                t.addfile(ti)
            else:
                data = (val or "payload").encode()
                ti.size, ti.mode, ti.uid, ti.gid = len(data), (0o4755 if typ == "suid" else 0o644), 0, 0
                t.addfile(ti, io.BytesIO(data))
else:
    with zipfile.ZipFile(out, "w") as z:
        for s in specs:
            typ, name, val = (s.split(":", 2) + [""])[:3]
            zi = zipfile.ZipInfo(name)
            zi.create_system = 3
            if typ == "link":
                zi.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(zi, val)
            else:
                zi.external_attr = (stat.S_IFREG | 0o644) << 16
                z.writestr(zi, val or "payload")
PY
}

# extract CASE DIR KIND SPECS... [as the site user when DIR is in its tree]
extractCase() {
  local name=$1 dir=$2 kind=$3
  shift 3
  mkdir -p "$dir"
  local arch=$dir/attack.$kind
  mkarchive "$kind" "$arch" "$@"
  local user=""
  case $dir in "$HOMEDIR"*) user=$SU && chown -R "$SU:$SU" "$dir" ;; esac
  "$drv" extract "$arch" $user >"$T/last.log" 2>&1
  check "$name" victimIntact
}

ROOTDIR=$T/elsewhere
SITEDIR=$HOMEDIR/data/www
for kind in tar zip; do
  extractCase "$kind as root: ../ member stays inside" "$ROOTDIR/dotdot-$kind" "$kind" \
    "file:../../outside/victim:pwned" "file:ok.txt:fine"
  check "$kind as root: the harmless member still lands" test -f "$ROOTDIR/dotdot-$kind/ok.txt"
  extractCase "$kind as root: absolute member stays inside" "$ROOTDIR/abs-$kind" "$kind" \
    "file:$OUT/victim:pwned"
  extractCase "$kind as root: link member then a file through it" "$ROOTDIR/linkmember-$kind" "$kind" \
    "link:esc:$OUT" "file:esc/victim:pwned"
  extractCase "$kind as root: link member to the victim then the same name" "$ROOTDIR/linkfile-$kind" "$kind" \
    "link:v:$OUT/victim" "file:v:pwned"

  # A site user plants a link in its own tree and hopes root extracts through it.
  mkdir -p "$SITEDIR/planted-$kind"
  ln -sfn "$OUT" "$SITEDIR/planted-$kind/docs"
  chown -h "$SU:$SU" "$SITEDIR/planted-$kind" "$SITEDIR/planted-$kind/docs"
  extractCase "$kind in a site tree: through a link already in the target" "$SITEDIR/planted-$kind" "$kind" \
    "file:docs/victim:pwned" "file:docs/new:pwned"
  extractCase "$kind in a site tree: link member then a file through it" "$SITEDIR/member-$kind" "$kind" \
    "file:ok.txt:fine" "link:esc:$OUT" "file:esc/victim:pwned"
  check "$kind in a site tree: the harmless member lands, owned by the user" \
    test "$(stat -c %U "$SITEDIR/member-$kind/ok.txt" 2>/dev/null)" = "$SU"
  chown -R "$SU:$SU" "$SITEDIR"
done

mkdir -p "$ROOTDIR/suid"
mkarchive tar "$ROOTDIR/suid/s.tar" "suid:rootshell:#!/bin/sh"
"$drv" extract "$ROOTDIR/suid/s.tar" >"$T/last.log" 2>&1
check "tar as root: a set-id root file loses its set-id bit" \
  test -f "$ROOTDIR/suid/rootshell" -a ! -u "$ROOTDIR/suid/rootshell"
mkdir -p "$SITEDIR/suid"
chown "$SU:$SU" "$SITEDIR/suid"
mkarchive tar "$SITEDIR/suid/s.tar" "suid:rootshell:#!/bin/sh"
"$drv" extract "$SITEDIR/suid/s.tar" "$SU" >"$T/last.log" 2>&1
check "tar in a site tree: the file belongs to the site user" \
  test "$(stat -c %U "$SITEDIR/suid/rootshell" 2>/dev/null)" = "$SU"

# A warning from unzip (a skipped "../") is no failure.
mkdir -p "$ROOTDIR/warn"
mkarchive zip "$ROOTDIR/warn/w.zip" "file:../x:1" "file:y:2"
check "unzip warnings are not failures" "$drv" extract "$ROOTDIR/warn/w.zip"

# Archiving a folder that links to the victim's directory stores the link, not the victim.
mkdir -p "$SITEDIR/pack"
ln -sfn "$OUT" "$SITEDIR/pack/etc-link"
echo mine >"$SITEDIR/pack/own.txt"
chown -R "$SU:$SU" "$SITEDIR/pack"
for name in out.zip out.tar.gz; do
  "$drv" compress "$name" "$SU" "$SITEDIR/pack/etc-link" "$SITEDIR/pack/own.txt" >"$T/last.log" 2>&1
  check "compress $name succeeds as the site user" test -s "$SITEDIR/pack/$name"
  if [ "$name" = out.zip ]; then
    check "zip keeps the link as a link" bash -c "! unzip -p '$SITEDIR/pack/out.zip' 'etc-link/victim' 2>/dev/null | grep -q original"
  else
    check "tar keeps the link as a link" bash -c "tar -tvzf '$SITEDIR/pack/out.tar.gz' | grep -q '^l.*etc-link ->'"
  fi
  check "compress $name: the archive belongs to the site user" test "$(stat -c %U "$SITEDIR/pack/$name")" = "$SU"
done
ln -sfn "$OUT/victim" "$SITEDIR/pack/trap.tar.gz"
"$drv" compress trap.tar.gz "$SU" "$SITEDIR/pack/own.txt" >"$T/last.log" 2>&1
check "compress never writes through a link at the archive's name" victimIntact

# files.copy onto a name a site user planted as a link to the victim.
mkdir -p "$T/src" "$SITEDIR/copydest"
echo copied >"$T/src/victim"
ln -sfn "$OUT/victim" "$SITEDIR/copydest/victim"
"$drv" copy "$SITEDIR/copydest" "$T/src/victim" >"$T/last.log" 2>&1
check "copy replaces a planted link instead of writing through it" victimIntact
check "copy delivered the file" test "$(cat "$SITEDIR/copydest/victim")" = copied

# pure-pw with the panel's exact arguments; the password only ever on standard input.
mkdir -p "$T/pure"
: >"$T/pure/pureftpd.passwd"
chmod 600 "$T/pure/pureftpd.passwd"
"$drv" ftp-add "$T/pure" bed_ftp "$SU" "$SITEDIR" 'pa ss:word#1' >"$T/last.log" 2>&1
check "pure-pw useradd succeeds" test -s "$T/pure/pureftpd.pdb"
show=$(pure-pw show bed_ftp -f "$T/pure/pureftpd.passwd" 2>&1)
check "the account uses the site user's uid" bash -c "grep -Eq 'UID +: $(id -u "$SU") ' <<<'$show'"
check "the account is locked into its home" bash -c "grep -q 'Directory *: $SITEDIR/./' <<<'$show'"
check "the passwd file holds a hash, not the password" bash -c "! grep -q 'pa ss:word' '$T/pure/pureftpd.passwd'"
before=$(cat "$T/pure/pureftpd.passwd")
"$drv" ftp-passwd "$T/pure" bed_ftp 'another-password' >"$T/last.log" 2>&1
check "pure-pw passwd changes the hash" test "$(cat "$T/pure/pureftpd.passwd")" != "$before"
check "pure-pw refuses a duplicate account" bash -c "! '$drv' ftp-add '$T/pure' bed_ftp '$SU' '$SITEDIR' 'password1' 2>/dev/null"

# crontab accepts what the panel renders, and holds exactly that text.
want=$("$drv" crontab "$SU" 2>"$T/last.log")
check "crontab installs the rendered text" test $? = 0
check "crontab -l shows exactly the rendered text" test "$(crontab -u "$SU" -l 2>&1)" = "$want"

# cron.run: output as the user; at the limit nothing the command started survives.
check "run-now runs as the job's user" test "$("$drv" run-now "$SU" 'id -un' 10)" = "$SU"
"$drv" run-now "$SU" 'sleep 301 & sleep 302; echo never' 2 >/dev/null
check "run-now reports the limit" test $? = 3
sleep 0.3
check "run-now leaves no process behind" bash -c "! pgrep --ns $$ --nslist pid -u '$SU' -f 'sleep 30[12]' >/dev/null"

[ $fails = 0 ] || { echo "last output:"; cat "$T/last.log"; }
exit $((fails > 0))
