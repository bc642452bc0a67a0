#!/usr/bin/env bash
# Traffic benchmarks, each beside a reference program on the same file in the same run:
#  1. scanTraffic over a generated 1 GiB combined-format access log against `wc -l`;
#  2. tailJSONL answering 500 operations from a 20 MiB journal plus a 20 MiB rotated one
#     against `tail -n 500`.
# Builds nothing: BUILD (default build/ of the repository) must hold zv-traffic-bench.
# SIZE_MB changes the size of the access log (default 1024).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
tool="$build/zv-traffic-bench"
[ -x "$tool" ] || { echo "bench/traffic: $tool not built (ninja -C $build zv-traffic-bench)" >&2; exit 1; }
size_mb="${SIZE_MB:-1024}"

work="$(mktemp -d /tmp/zv-bench-traffic.XXXXXX)"
trap 'rm -rf "$work"' EXIT

best() {  # best of three runs of a command printing seconds as its first word
  local b=""
  for _ in 1 2 3; do
    t="$("$@" | awk '{print $1}')"
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN{exit !(a<b)}'; then b="$t"; fi
  done
  echo "$b"
}
secs() {  # wall time of a command, in seconds
  local s e
  s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN{printf "%.6f\n", e-s}'
}

# ---- 1. access-log scan ----
mkdir -p "$work/home/data/logs"
log="$work/home/data/logs/bench.example.access.log"
"$tool" genlog "$log" $((size_mb * 1024 * 1024))
bytes=$(stat -c %s "$log")
cat "$log" >/dev/null  # both readers start from the page cache

wc_s=$(best secs wc -l "$log")
scan_s=$(best "$tool" scan "$work/home" bench.example)
read -r _ offset counted < <("$tool" scan "$work/home" bench.example)
[ "$offset" = "$bytes" ] || { echo "scanTraffic stopped at $offset of $bytes bytes" >&2; exit 1; }
expected=$(awk '{ i = index($0, "\" "); if (!i) next; split(substr($0, i + 2), f, " "); if (f[2] ~ /^[0-9]+$/) s += f[2] } END { printf "%.0f", s }' "$log")
[ "$counted" = "$expected" ] || { echo "scanTraffic counted $counted bytes, awk $expected" >&2; exit 1; }

awk -v b="$bytes" -v w="$wc_s" -v s="$scan_s" 'BEGIN {
  mb = b / 1048576
  printf "access log: %.0f MiB\n", mb
  printf "wc -l:        %8.1f MB/s (%.3f s)\n", mb / w, w
  printf "scanTraffic:  %8.1f MB/s (%.3f s)\n", mb / s, s
  printf "ratio scanTraffic / wc -l: %.2f (target >= 0.5)\n", w / s
}'
rm -f "$log"

# ---- 2. journal tail ----
mkdir -p "$work/panel/var"
"$tool" genjournal "$work/panel/var" $((20 * 1024 * 1024))
cat "$work/panel/var/ops.jsonl" "$work/panel/var/ops.jsonl.1" >/dev/null
runs=50
tail_one() { for _ in $(seq $runs); do tail -n 500 "$work/panel/var/ops.jsonl" >/dev/null; done; }
tail_total=$(secs tail_one)
tail_s=$(awk -v t="$tail_total" -v n=$runs 'BEGIN{printf "%.6f", t/n}')
jsonl_s=$(best "$tool" tail "$work/panel" $runs)
awk -v t="$tail_s" -v j="$jsonl_s" 'BEGIN {
  printf "journal: 20 MiB + 20 MiB rotated, 500 entries\n"
  printf "tail -n 500:  %8.2f ms (with process start)\n", t * 1000
  printf "tailJSONL:    %8.2f ms\n", j * 1000
  printf "ratio tailJSONL / tail: %.2f (target <= 3)\n", j / t
}'
