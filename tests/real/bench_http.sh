#!/usr/bin/env bash
# bench/http, run short, must leave none of the panels it started behind: they are found by the
# scratch directory the bench gave them, under a TMPDIR of this check's own.
set -uo pipefail
: "${ZV_BINARY:?ZV_BINARY must point at the built panel}"
: "${ZV_SRC:?ZV_SRC must point at the source tree}"
for tool in wrk nginx curl bc; do
  command -v "$tool" >/dev/null || apt-get install -y -q --no-install-recommends "$tool" >/dev/null
done

T=$(mktemp -d /tmp/zv-real-bench.XXXXXX)
trap 'rm -rf "$T"' EXIT

# Processes whose TMPDIR lies under $T.
left() {
  for env in /proc/[0-9]*/environ; do
    { tr '\0' '\n' <"$env"; } 2>/dev/null | grep -q "^TMPDIR=$T/" && basename "$(dirname "$env")"
  done
}

if TMPDIR="$T" BENCH_DURATION=1s BENCH_CROWD=200 ZV_BINARY="$ZV_BINARY" "$ZV_SRC/bench/http" \
  >"$T/out" 2>&1; then
  echo "ok   bench/http runs"
else
  echo "FAIL bench/http failed:"; cat "$T/out"; exit 1
fi
sleep 0.5
stray=$(left)
if [ -n "$stray" ]; then
  echo "FAIL bench/http left processes running: $stray"
  for p in $stray; do kill "$p" 2>/dev/null; done
  exit 1
fi
echo "ok   bench/http leaves no panel running"
grep -q 'holding' "$T/out" && echo "ok   bench/http reports me under a crowd" || { echo "FAIL no crowd figure"; cat "$T/out"; exit 1; }
