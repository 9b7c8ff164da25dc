# Sourced by the bus test wrappers. run_on_private_bus NAME SCRIPT BINARY [ARGS]
# runs `bash SCRIPT --inside-bus BINARY ARGS` on a private session bus under
# a temporary HOME and runtime folder, and exits with its status; or exits 77
# (skipped) when dbus-run-session cannot start a bus here. SCRIPT's inside
# half touches the file named by TOVLANE_BUS_MARK first, to show the bus rose.
run_on_private_bus() {
  local name=$1 script=$2
  shift 2
  local scratch status
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovlane-$name-XXXXXX") || exit 1
  # shellcheck disable=SC2064  # the folder is fixed now, on purpose
  trap "rm -rf '$scratch'" EXIT
  mkdir -p "$scratch/home" "$scratch/run"
  chmod 700 "$scratch/run"

  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    TOVLANE_BUS_MARK="$scratch/bus-up" dbus-run-session -- bash "$script" --inside-bus "$@"
  status=$?
  if [ ! -e "$scratch/bus-up" ]; then
    echo "SKIPPED: dbus-run-session could not start a session bus here (status $status)" >&2
    exit 77
  fi
  exit $status
}
