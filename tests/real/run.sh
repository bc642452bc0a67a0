#!/usr/bin/env bash
# Runs every real-program check in this folder (each tests/real/*.sh other than this one).
# Needs ZV_BINARY (the built panel; its build folder also holds zv-real-render) and ZV_SRC.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
status=0
for t in "$here"/*.sh; do
  [ "$(basename "$t")" = run.sh ] && continue
  echo "--- $(basename "$t")"
  bash "$t" || status=1
done
exit $status
