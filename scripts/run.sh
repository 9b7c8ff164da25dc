#!/usr/bin/env bash
# Sets up, builds and starts the application. The media server and the pass
# edge are not part of this repository: the application runs from its
# application folder (build/run/Tovlane, laid out as a release lays it out)
# beside the project's stand-in sidecars, so every screen can be tried.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

run=build/run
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
exec "$app/Tovlane" "$@"
