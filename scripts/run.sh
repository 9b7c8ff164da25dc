#!/usr/bin/env bash
# Sets up, builds and starts the application. The media server and the pass
# edge are not part of this repository: the application runs beside the
# project's stand-in sidecars (build/run/), so every screen can be tried.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

run=build/run
mkdir -p "$run"
cp -f build/src/Tovlane "$run/Tovlane"
for name in tovlane-server tovlane-pass-edge; do
  cp -f build/tests/fakes/fake_sidecar "$run/$name"
done
: >"$run/cloudflared"
for tool in ffmpeg ffprobe; do
  if [ -x "/usr/bin/$tool" ]; then
    ln -sf "/usr/bin/$tool" "$run/$tool"
  else
    printf '#!/bin/sh\nexit 0\n' >"$run/$tool"
  fi
done
chmod +x "$run"/*
[ -e "$run/fake-scenario.json" ] || echo '{"check": true}' >"$run/fake-scenario.json"
exec "$run/Tovlane" "$@"
