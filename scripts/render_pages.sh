#!/usr/bin/env bash
# Renders every screen of the settings page, as the real window shows it, into
# PNG files under build/pages/: both palettes, the window's default size
# (760 x 640) and its narrowest (520 x 460), each screen page by page.
#   bash scripts/render_pages.sh      (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target render_pages >/dev/null
out=$PWD/build/pages
rm -rf "$out"
bash tests/integration/run_gui_test.sh "$PWD/build/tests/render_pages" "$out"
