#!/usr/bin/env bash
# The settings window opened again after its page was let go, in the real
# application over the stand-in sidecars, with a tray host beside it, in one
# virtual display with a private bus. Each way of opening (the tray icon's left
# click, the tray menu's "Settings" and "Check for updates", a second launch)
# gets a fresh application started hidden: the window is first shown by the
# tray's click (timed too: a never-shown window's first show), closed on its
# first screen, left until its page is let go (the release interval, 120 s), and
# then opened that way. Prints each time from the request to the window mapped,
# then the medians; the window of a page made again maps only once its page has
# painted, so its time holds the page's making and painting, which a first
# show's does not: first_show_bench's figure (the first show to the page
# painted, same shell, same page) is printed beside it. A window that appeared
# by the fallback (its page not painted within 5 s) is marked so.
#   bash bench/reopen.sh [rounds]     (after scripts/build.sh; 1 round by default)
# TOVLANE_REOPEN_APP names another build of the program to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=bench/stand_in_app.sh
source "$root/bench/stand_in_app.sh"
if [ "${1:-}" != "--inside" ]; then in_virtual_display "$0" "${1:-1}"; fi
rounds=$2
app=${TOVLANE_REOPEN_APP:-$root/build/src/Tovlane}
build=$root/build
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

work=""
start_app() {  # sets app_pid and work
  work=$(mktemp -d)
  lay_out_stand_in_app "$work" "$app" "$build" true
  HOME="$work/home" "$work/bin/Tovlane" 2>"$work/app.err" &
  app_pid=$!
}
stop_app() {
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
web_process() { pgrep -P "$app_pid" -f WebKitWebProcess || true; }
# Waits (up to $2 s) until the app has, or has not ($1: yes/no), a page.
await_page() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    if [ "$1" = yes ] && [ -n "$(web_process)" ]; then return 0; fi
    if [ "$1" = no ] && [ -z "$(web_process)" ]; then return 0; fi
    sleep 0.5
  done
  return 1
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)]; else printf "-" }'; }
opened() {  # way: prints the figure, or fails
  HOME="$work/home" "$build/bench/reopen_bench" "$1" "$app_pid" "$work/bin/Tovlane" | awk '$1 == "open_ms" { print $2 }'
}

"$build/bench/tray_host" &
tray_pid=$!
trap 'kill -TERM "$tray_pid" 2>/dev/null || true' EXIT

declare -A times=()
firsts=()
for round in $(seq "$rounds"); do
  for way in click settings update launch; do
    start_app
    first=$(opened click) || { echo "the first show failed" >&2; stop_app; exit 1; }
    firsts+=("$first")
    await_page yes 60 || { echo "no page was made" >&2; stop_app; exit 1; }
    sleep 10  # the page loads and paints; nothing is left on its way
    "$build/bench/close_window" Tovlane
    await_page no 400 || { echo "the page was never let go" >&2; stop_app; exit 1; }
    sleep 2
    t=$(opened "$way") || { echo "the window did not appear by $way" >&2; stop_app; exit 1; }
    times[$way]+="$t "
    # The shell says when a window appeared by the fallback, before its page painted.
    late=""
    grep -q "shown before its page painted" "$work/app.err" && late=" (by the fallback)"
    printf 'round %d: first show %s ms, after the release by %s %s ms%s, load %s\n' \
      "$round" "$first" "$way" "$t" "$late" "$(cut -d' ' -f1 /proc/loadavg)"
    stop_app
  done
done

printf '\nfirst show of a never-shown window (tray click) to mapped, median: %s ms\n' \
  "$(printf '%s\n' "${firsts[@]}" | median)"
for way in click settings update launch; do
  printf 'after the release, by %-8s to mapped (page painted), ms: %s median: %s\n' \
    "$way" "${times[$way]}" "$(tr ' ' '\n' <<<"${times[$way]}" | grep . | median)"
done
printf 'first show to page painted (first_show_bench), ms:'
shows=()
for _ in 1 2 3 4 5; do
  shows+=("$("$build/bench/first_show_bench" 2>/dev/null | awk '$1 == "first_show_ms" { print $2 }')")
done
printf ' %s' "${shows[@]}"
printf ' median: %s\n' "$(printf '%s\n' "${shows[@]}" | median)"
