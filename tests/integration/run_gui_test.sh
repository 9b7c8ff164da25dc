#!/usr/bin/env bash
# Runs a GUI test program in a virtual X display (Xvfb, through xvfb-run -a)
# with a private session bus (dbus-run-session) that also stands in for the
# system bus, under a temporary HOME. Exits 77 (reported as skipped) when the
# display or the bus cannot be started here; the program itself skips, saying
# why, when WebKit cannot show a page.
#
# WebKit's own sandbox (bubblewrap) works here as it is, even as root, so
# nothing of it is switched off.
set -uo pipefail

SKIP=77

if [ "${1:-}" = "--inside" ]; then
  shift
  : >"$TOVLANE_GUI_MARK"
  unset TOVLANE_GUI_MARK
  # Nothing on the machine's own system bus is reached: a stand-in logind, if
  # a test wants one, lives on the private bus.
  export DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
  exec "$@"
fi

test_binary=${1:?usage: run_gui_test.sh TEST_BINARY [gtest arguments]}
shift
for tool in xvfb-run Xvfb xauth dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit $SKIP
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovlane-gui-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"

# xvfb-run -a can lose a race for a display number to another run starting at
# the same moment; such a start is tried again before giving up.
status=1
for attempt in 1 2 3; do
  env -u WAYLAND_DISPLAY -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS \
    HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 TOVLANE_GUI_MARK="$scratch/started" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" --inside "$test_binary" "$@"
  status=$?
  [ -e "$scratch/started" ] && exit $status
  sleep "0.$((RANDOM % 9 + 1))"
done
echo "SKIPPED: Xvfb or the private session bus could not start here (status $status)" >&2
exit $SKIP
