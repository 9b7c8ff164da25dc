#!/usr/bin/env bash
# Sets up, builds and starts the application. The media server and the pass
# edge are not part of this repository: the application runs from its
# application folder (build/run/Tovlane, laid out as a release lays it out)
# beside the project's stand-in sidecars, so every screen can be tried.
# Only what that needs is built: the program, its icons and the stand-ins
# (scripts/build.sh with no target builds the tests and benchmarks as well).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh Tovlane app_icons fake_sidecar

# Absolute, so the stop command printed below works from any folder.
run=$(pwd)/build/run
cmake --install build --prefix "$run" --component app >/dev/null
app="$run/Tovlane"
for name in tovlane-server tovlane-pass-edge; do
  cp -f build/tests/fakes/fake_sidecar "$app/$name"
done
: >"$app/cloudflared"
for tool in ffmpeg ffprobe; do
  if [ -x "/usr/bin/$tool" ]; then
    ln -sf "/usr/bin/$tool" "$app/$tool"
  else
    printf '#!/bin/sh\nexit 0\n' >"$app/$tool"
    chmod +x "$app/$tool"
  fi
done
chmod +x "$app/tovlane-server" "$app/tovlane-pass-edge" "$app/cloudflared"
# The stand-ins answer as the real sidecars would on every screen: the pass
# edge attaches any well-shaped Pass token under the name "studio" and refuses
# the token tvp_this_token_is_refused. A scenario edited by hand is kept; the
# bare one of earlier runs is replaced.
scenario="$app/fake-scenario.json"
if [ ! -e "$scenario" ] || [ "$(cat "$scenario")" = '{"check": true}' ]; then
  cp -f tests/fakes/run_scenario.json "$scenario"
fi
# "--quit", "--version": the program answers and nothing more is said.
if (($#)); then exec "$app/Tovlane" "$@"; fi

# Started beside this script, which says once it runs where its log is and
# how it ends, and waits for it. The app runs in a session of its own: Ctrl-C
# in the terminal would also reach the web engine's helper processes and end
# them under it, so the script turns Ctrl-C into "--quit" instead.
# Its folder is where the desktop keeps the user's data, as the app finds it.
data_home=${XDG_DATA_HOME:-}
[[ $data_home == /* ]] || data_home=$HOME/.local/share
root="$data_home/Tovlane"
lock="$root/state/app.lock"
setsid "$app/Tovlane" &
pid=$!
for _ in $(seq 150); do
  [ "$(cat "$lock" 2>/dev/null)" = "$pid" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    # Leaves silently when another Tovlane holds the lock, after asking it
    # to show its window; a failed start said why on its own.
    wait "$pid" || exit
    if [ -e "$lock" ] && ! flock -n -s "$lock" true 2>/dev/null; then
      echo "Tovlane was already running (process $(cat "$lock")); its window was asked to show."
    fi
    exit 0
  fi
  sleep 0.1
done
trap '"$app/Tovlane" --quit' INT
echo "Tovlane is running: its icon is in the tray (or, on a desktop without a tray, its window). Its log: $root/logs/tovlane-app.log"
echo "Stop it with Quit in the tray menu or the window, Ctrl-C here, or: $app/Tovlane --quit"
status=0
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" && status=0 || status=$?
done
exit "$status"
