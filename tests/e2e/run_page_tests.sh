#!/usr/bin/env bash
# Runs the settings page's tests in headless Chromium.
#   run_page_tests.sh <fixtures folder> <node_modules folder> [test file...]
# Exits 77 (skipped) when Chromium, Node.js or playwright-core is missing.
set -euo pipefail
fixtures=$(cd "$1" && pwd)
modules=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

chromium=${TOVLANE_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ] || ! command -v node >/dev/null || [ ! -d "$modules/playwright-core" ]; then
  echo "SKIPPED: the page tests need $chromium, node and playwright-core (scripts/setup.sh installs them)"
  exit 77
fi

export TOVLANE_PAGE_FIXTURES=$fixtures TOVLANE_CHROMIUM=$chromium TOVLANE_NODE_MODULES=$modules
if [ $# -eq 0 ]; then set -- "$here"/*.test.mjs; fi
exec node --test --test-concurrency=2 --test-reporter=spec "$@"
