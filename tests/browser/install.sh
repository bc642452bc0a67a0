#!/usr/bin/env bash
# Makes the browser tests runnable: Debian's Chromium and Node.js must be there, and
# playwright-core is installed from the lock file into tests/browser/node_modules. Used by
# tests/browser/run.sh and by the bed's terminal scenario, so whichever runs first installs
# and the other finds node_modules ready (a copy of the lock file it was installed from marks
# it). Prints one FAIL line and exits non-zero when anything is missing: a browser test
# never skips.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

[ -x /usr/bin/chromium ] || { echo "FAIL browser: /usr/bin/chromium missing (scripts/install-deps)"; exit 1; }
command -v node >/dev/null || { echo "FAIL browser: node missing (scripts/install-deps)"; exit 1; }

stamp="$here/node_modules/.installed-from-lock"
if cmp -s "$here/package-lock.json" "$stamp" && [ -f "$here/node_modules/playwright-core/package.json" ]; then
  exit 0
fi
if ! (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent >/dev/null 2>&1); then
  echo "FAIL browser: npm ci in tests/browser"
  exit 1
fi
cp "$here/package-lock.json" "$stamp"
