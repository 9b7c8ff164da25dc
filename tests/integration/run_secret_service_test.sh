#!/usr/bin/env bash
# Runs secret_service_test against a keyring of its own: a private session bus
# (dbus-run-session) with gnome-keyring-daemon, its "login" collection created
# and unlocked with a throw-away password, under a temporary HOME. The tests
# may replace that daemon with new ones (gnome-keyring-daemon --replace), with
# the same password. Exits 77 (reported as skipped) when that keyring cannot
# be started here.
set -uo pipefail
# shellcheck source=private_bus.sh
source "$(dirname "$0")/private_bus.sh"

SKIP=77

if [ "${1:-}" = "--inside-bus" ]; then
  shift
  test_binary=$1
  shift
  : >"$TOVLANE_BUS_MARK"
  # Nothing of the caller's own keyring or desktop is reachable from here.
  unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY TOVLANE_BUS_MARK
  if ! printf '%s' test | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
    echo "SKIPPED: gnome-keyring-daemon did not start here" >&2
    exit $SKIP
  fi
  # The daemon must own the Secret Service name before anything asks for it:
  # asking earlier would start a locked one through bus activation.
  owned=""
  for _ in $(seq 1 50); do
    owned=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | tr -d ' ')
    [ "$owned" = "booleantrue" ] && break
    sleep 0.1
  done
  if [ "$owned" != "booleantrue" ]; then
    echo "SKIPPED: the keyring daemon never took the Secret Service name" >&2
    exit $SKIP
  fi
  default=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>&1 | tr -d ' ')
  case "$default" in
    */collection/*) ;;
    *)
      echo "SKIPPED: the keyring has no default collection ($default)" >&2
      exit $SKIP
      ;;
  esac
  TOVLANE_PRIVATE_KEYRING=1 exec "$test_binary" "$@"
fi

test_binary=${1:?usage: run_secret_service_test.sh TEST_BINARY [gtest arguments]}
shift
for tool in dbus-run-session dbus-send gnome-keyring-daemon timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit $SKIP
  fi
done

# The bus starts the keyring's password prompter itself, with the bus's own
# environment: without a display it cannot open, so a test that leaves the
# keyring without a collection gets the daemon's refusal, never a prompt.
unset DISPLAY WAYLAND_DISPLAY
run_on_private_bus keyring "$0" "$test_binary" "$@"
