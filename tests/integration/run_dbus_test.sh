#!/usr/bin/env bash
# Runs a test program on a private session bus of its own (dbus-run-session),
# under a temporary HOME and runtime folder, so that it never reaches the bus,
# tray or keyring of whoever runs it. The program sees TOVLANE_PRIVATE_BUS=1.
# Exits 77 (reported as skipped) when no private bus can be started here.
set -uo pipefail
# shellcheck source=private_bus.sh
source "$(dirname "$0")/private_bus.sh"

SKIP=77

if [ "${1:-}" = "--inside-bus" ]; then
  shift
  test_binary=$1
  shift
  : >"$TOVLANE_BUS_MARK"
  unset TOVLANE_BUS_MARK DISPLAY WAYLAND_DISPLAY
  TOVLANE_PRIVATE_BUS=1 exec "$test_binary" "$@"
fi

test_binary=${1:?usage: run_dbus_test.sh TEST_BINARY [test arguments]}
shift
if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "SKIPPED: dbus-run-session is not installed (scripts/setup.sh installs dbus)"
  exit $SKIP
fi

run_on_private_bus bus "$0" "$test_binary" "$@"
