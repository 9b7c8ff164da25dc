#!/usr/bin/env bash
# The settings window's costs, in one virtual display with a private bus:
#   1. the first show, in fresh processes, both ways the window can appear
#      (at once over the page's background, or once its page painted:
#      first_show_bench --when-painted): from the show until the window is
#      mapped, and until the page has painted from ui_state; each run with the
#      load average beside it, then the minimum and median, beside a bare
#      WebKitGTK window's (bare_first_show);
#   2. memory, resident size of a process and all its descendants (the WebKit
#      helpers), measured side by side:
#      - the application (its own binary, with the stand-in media server beside
#        it, not counted) before its window was ever shown;
#      - the same application with the window shown by the tray's left click,
#        against a bare WebKitGTK window showing a small page
#        (shared/bench/ref-webview.cpp beside the checkout, built here when found);
#      - the same application 150 s after its window was closed (hidden).
#   bash bench/window.sh [runs] [--first-show]   (after scripts/build.sh; 7 runs by
#   default; --first-show stops after the first part)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=bench/stand_in_app.sh
source "$root/bench/stand_in_app.sh"
if [ "${1:-}" != "--inside" ]; then in_virtual_display "$0" "${1:-7}" "${2:-}"; fi
runs=$2
only_first_show=${3:-}
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
build=$root/build

# ---- 1. the first show ----
# Runs a timing program `runs` times (with its arguments); prints each run's
# time to a mapped window and to a painted page with the load average, then
# the minimum and median of each.
first_shows() {
  local label=$1 program=$2
  shift 2
  local key=${program%_bench} mapped=() painted=() out load
  for _ in $(seq "$runs"); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    out=$("$build/bench/$program" "$@" 2>/dev/null)
    mapped+=("$(awk -v k="${key}_mapped_ms" '$1 == k { print $2 }' <<<"$out")")
    painted+=("$(awk -v k="${key}_ms" '$1 == k { print $2 }' <<<"$out")")
    printf '%s: mapped %s ms, painted %s ms (load %s)\n' "$label" "${mapped[-1]}" "${painted[-1]}" "$load"
  done
  local what
  for what in mapped painted; do
    local -n times=$what
    printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" -v what="$what" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
      '{ v[NR] = $1 } END { printf "%s, %s: min %.1f ms, median %.1f ms (load now %s)\n", label, what, v[1], v[int((NR + 1) / 2)], load }'
  done
}
first_shows "first show, at once over the page's background" first_show_bench
first_shows "first show, once the page painted" first_show_bench --when-painted
# The same for a bare WebKitGTK window with a small page, side by side.
first_shows "bare WebKitGTK window, first show" bare_first_show
[ "$only_first_show" = "--first-show" ] && exit 0

# ---- 2. memory ----
# A process and its descendants, less the stand-in sidecars.
family() {
  echo "$1"
  local c
  for c in $(pgrep -P "$1"); do
    case "$(cat "/proc/$c/comm" 2>/dev/null)" in
      tovlane-server | tovlane-pass-e*) ;;
      *) family "$c" ;;
    esac
  done
}
rss_mb() {
  local kb=0 p
  for p in $(family "$1"); do
    kb=$((kb + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  awk -v kb="$kb" 'BEGIN { printf "%.1f", kb / 1024 }'
}
helpers() { echo $(($(family "$1" | wc -l) - 1)); }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
lay_out_stand_in_app "$work" "$build/src/Tovlane" "$build" true

HOME="$work/home" "$work/bin/Tovlane" &
app=$!
sleep 10
never=$(rss_mb "$app")
echo "app, window never shown: $never MB (app + $(helpers "$app") helpers)"

# The tray's left click shows the window.
gdbus call --session --dest "org.kde.StatusNotifierItem-$app-1" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
ref_src=
for dir in "$root/../shared" "$root/../../shared"; do
  if [ -f "$dir/bench/ref-webview.cpp" ]; then ref_src=$dir/bench/ref-webview.cpp; break; fi
done
if [ -n "$ref_src" ]; then
  # shellcheck disable=SC2046
  g++ -O2 -std=c++17 "$ref_src" -o "$work/ref-webview" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
  "$work/ref-webview" --shown &
  ref=$!
fi
sleep 12
shown=$(rss_mb "$app")
echo "app, window shown: $shown MB (app + $(helpers "$app") helpers)"
if [ -n "${ref:-}" ]; then
  refmb=$(rss_mb "$ref")
  echo "bare WebKitGTK window, shown: $refmb MB (app + $(helpers "$ref") helpers)"
  awk -v a="$shown" -v r="$refmb" 'BEGIN { printf "shown, app / bare window: %.2f\n", a / r }'
  kill "$ref"; wait "$ref" 2>/dev/null || true
fi

"$build/bench/close_window" Tovlane
sleep 150
hidden=$(rss_mb "$app")
echo "app, 150 s after the window was hidden: $hidden MB (app + $(helpers "$app") helpers)"
awk -v h="$hidden" -v n="$never" 'BEGIN { printf "hidden / never shown: %.2f\n", h / n }'
kill -TERM "$app"; wait "$app" || true
