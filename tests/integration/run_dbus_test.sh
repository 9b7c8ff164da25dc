#!/usr/bin/env bash
# Runs a test program on a private session bus of its own (dbus-run-session),
# under a temporary HOME and runtime folder, so that it never reaches the bus,
# tray or keyring of whoever runs it. The program sees TOVLANE_PRIVATE_BUS=1.
# Exits 77 (reported as skipped) when no private bus can be started here.
set -uo pipefail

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

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovlane-bus-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"

HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share" \
  XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
  TOVLANE_BUS_MARK="$scratch/bus-up" dbus-run-session -- bash "$0" --inside-bus "$test_binary" "$@"
status=$?
if [ ! -e "$scratch/bus-up" ]; then
  echo "SKIPPED: dbus-run-session could not start a session bus here (status $status)"
  exit $SKIP
fi
exit $status
