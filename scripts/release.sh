#!/usr/bin/env bash
# Builds a signed release of Tovlane for this machine's platform:
#   scripts/release.sh SECRET_KEY PUBLIC_KEY BASE_URL OUT_DIR
# SECRET_KEY and PUBLIC_KEY are the maintainer's minisign key pair
# (minisign -G); BASE_URL is the update server's https address, built into
# the release together with the public key; the five sidecars must be in
# binaries/. Publish OUT_DIR's files at BASE_URL.
set -euo pipefail
secret=$1 public=$2 base=${3%/} out=$4
cd "$(dirname "$0")/.."
bash scripts/setup.sh

for name in tovlane-server tovlane-pass-edge cloudflared ffmpeg ffprobe; do
  [ -f "binaries/$name" ] || { echo "release: binaries/$name is missing" >&2; exit 1; }
done
key=$(base64 -w0 "$public")

build=build-release stage=build-release/stage
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DTOVLANE_UPDATE_BASE="$base" -DTOVLANE_UPDATE_PUBKEY="$key" -DTOVLANE_UPDATE_CA_FILE= >/dev/null
cmake --build "$build" --parallel "$(nproc)"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --component app >/dev/null
cmake --install "$build" --prefix "$stage" --component sidecars >/dev/null
bash scripts/pack_release.sh "$stage/Tovlane" "$secret" "$base" "$out"
