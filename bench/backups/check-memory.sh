#!/usr/bin/env bash
# The panel's memory while it proves a backup readable, over an archive of MEMBERS members
# (2 million by default, names of ~110 bytes, as a tenant with a million long-named files
# would give), against references taken in the same run on the same archive:
#  - `tar -tzPf | wc -l`: the listing itself, streamed by the tools (peak RSS of tar and of wc);
#  - the listing held whole by the panel's process (how the check once read it).
# Prints peak resident memory in KiB and the ratios; asserts nothing.
# Builds nothing: BUILD (default build/ of the repository) must hold zv-real-backups.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
drv="$build/zv-real-backups"
[ -x "$drv" ] || { echo "bench/backups: $drv not built (ninja -C $build zv-real-backups)" >&2; exit 1; }
members="${MEMBERS:-2000000}"
command -v /usr/bin/time >/dev/null || apt-get install -y -q --no-install-recommends time >/dev/null
command -v jq >/dev/null || apt-get install -y -q --no-install-recommends jq >/dev/null

T=$(mktemp -d /tmp/zv-bench-check.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/home/etc" "$T/home/var" "$T/root"
echo '{}' >"$T/home/etc/state.json"

# The archive is written as a stream of empty members (ustar headers made here, the checksum
# patched per member): no file system holds 2 million files, and it takes seconds.
echo "writing an archive of $members members ..."
python3 - "$members" <<'PY' | gzip -1 >"$T/root/a.tar.gz"
import sys
n = int(sys.argv[1])
out = sys.stdout.buffer
def header(name, typ):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0" if typ == b"0" else b"0000755\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"00000000000\0"
    h[136:148] = b"14727400000\0"
    h[148:156] = b"        "
    h[156:157] = typ
    h[257:265] = b"ustar\x0000"
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)
buf = [header(b"meta.json", b"0"), header(b"db/", b"5"), header(b"files/", b"5")]
long = b"a-rather-long-name-of-a-tenant-file-" * 2
for i in range(n - 3):
    buf.append(header(b"files/d%04d/%s-%09d.php" % (i // 1000, long, i), b"0"))
    if len(buf) >= 4096:
        out.write(b"".join(buf)); buf = []
buf.append(b"\0" * 1024)
out.write(b"".join(buf))
PY
ls -l "$T/root/a.tar.gz" | awk '{print "archive: " $5 " bytes"}'

peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1; }
panel=$("$drv" "$T/root" "$T/home" check /a.tar.gz files)
[ "$(jq -r .check_err <<<"$panel")" = "" ] || { echo "check failed: $panel" >&2; exit 1; }
panel_kib=$(jq -r .peak_rss_kib <<<"$panel")
whole=$("$drv" "$T/root" "$T/home" check-whole /a.tar.gz files)
whole_kib=$(jq -r .peak_rss_kib <<<"$whole")
tar_kib=$(peak tar -tzPf "$T/root/a.tar.gz")
wc_kib=$( (tar -tzPf "$T/root/a.tar.gz" | /usr/bin/time -f '%M' wc -l >/dev/null) 2>&1 | tail -n 1)
listing=$(tar -tzPf "$T/root/a.tar.gz" | wc -c)

echo "listing: $listing bytes"
echo "peak RSS (KiB): panel check $panel_kib, listing held whole $whole_kib, tar -t $tar_kib, wc -l $wc_kib"
awk -v p="$panel_kib" -v w="$whole_kib" -v t="$tar_kib" -v c="$wc_kib" 'BEGIN {
  printf "panel check / tar -t:        %.2f\n", p / t
  printf "panel check / wc -l:         %.2f\n", p / c
  printf "panel check / held whole:    %.3f\n", p / w
}'
