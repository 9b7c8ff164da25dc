#!/usr/bin/env bash
# Packs an application folder as a signed release and writes what the update
# server publishes:
#   scripts/pack_release.sh APP_FOLDER SECRET_KEY BASE_URL OUT_DIR [TARGET]
# APP_FOLDER holds the Tovlane program (its version is asked with --version),
# SECRET_KEY is a minisign secret key (minisign asks for its password, if it
# has one), BASE_URL the update server's https address, TARGET the platform
# (linux-<machine> by default). OUT_DIR receives
#   Tovlane-<version>-<target>.tar.gz   the folder's contents,
#   latest-<target>.json, latest.json   the release manifest.
set -euo pipefail
app=$1 secret=$2 base=${3%/} out=$4
target=${5:-linux-$(uname -m)}

case $base in https://*) ;; *) echo "pack_release: the update server's address must be https" >&2; exit 1 ;; esac
[ -x "$app/Tovlane" ] || { echo "pack_release: no Tovlane program in $app" >&2; exit 1; }
words=$("$app/Tovlane" --version)
version=${words#Tovlane }
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "pack_release: $app/Tovlane says \"$words\"" >&2; exit 1; }

mkdir -p "$out"
archive="Tovlane-$version-$target.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$app" -czf "$out/$archive" .
# The trusted comment names the release; the updater refuses one signed for another.
minisign -S -s "$secret" -m "$out/$archive" -x "$out/$archive.minisig" -t "Tovlane $version $target" >/dev/null

json_text() {  # a JSON string of a file's text
  local text
  text=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' "$1" | sed ':a;N;$!ba;s/\n/\\n/g')
  printf '"%s\\n"' "$text"
}
size=$(stat -c %s "$out/$archive")
cat >"$out/latest-$target.json" <<JSON
{
  "version": "$version",
  "notes": "",
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "platforms": {
    "$target": {
      "url": "$base/$archive",
      "size": $size,
      "signature": $(json_text "$out/$archive.minisig")
    }
  }
}
JSON
cp "$out/latest-$target.json" "$out/latest.json"
echo "pack_release: $out/$archive ($version for $target) and its manifests"
