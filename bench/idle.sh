#!/usr/bin/env bash
# Idle cost of the running application: CPU (percent of one core) and resident
# memory of its own process plus its WebKit helpers, over a window of seconds
# (60 by default), with the stand-in media server and a tray host running
# beside it (without a tray the app shows its window): the settings window
# never shown, then shown on a first run's page with nothing happening, over
# two windows one after the other. CPU counts every thread of the family,
# those that ended during the window too (WebKit's collector helpers come and
# go). The shown window is measured at the same time as a bare WebKitGTK
# window showing a small page (bare_first_show --stay), so a busy machine
# weighs on both alike; the two figures print side by side, each with the
# threads that spent the most.
# Each is measured once start-up is well over (the first page load, the
# fonts, the first readings), so only what runs while nothing happens counts.
#   bash bench/idle.sh [seconds] [rounds]     (after scripts/build.sh)
# TOVLANE_IDLE_APP names another build of the program to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=bench/stand_in_app.sh
source "$root/bench/stand_in_app.sh"
if [ "${1:-}" != "--inside" ]; then in_virtual_display "$0" "${1:-60}" "${2:-1}"; fi
seconds=$2
rounds=$3
app=${TOVLANE_IDLE_APP:-$root/build/src/Tovlane}
settle=20
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

hz=$(getconf CLK_TCK)
rss_kb_of() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0
}
# The app and its WebKit helpers (its children, less the stand-in sidecars).
family() {
  echo "$1"
  for c in $(pgrep -P "$1"); do
    case "$(cat /proc/$c/comm 2>/dev/null)" in
      tovlane-server | tovlane-pass-e*) ;;
      *) echo "$c" ;;
    esac
  done
}
# The CPU ticks (user and system) in a /proc stat file; fails once it is gone.
stat_ticks() {
  local line; line=$(cat "$1" 2>/dev/null) || return 1
  # The name sits in parentheses and may hold spaces: count from the end.
  local rest=${line##*) }
  set -- $rest
  echo $((${12} + ${13}))
}
# One line a thread of the family: "pid/tid process/thread ticks".
threads() {
  local p t ticks
  for p in $(family "$1"); do
    for t in /proc/"$p"/task/*; do
      ticks=$(stat_ticks "$t/stat") || continue
      echo "$p/${t##*/} $(cat /proc/$p/comm 2>/dev/null | tr ' ' _)/$(tr ' ' _ <"$t/comm" 2>/dev/null) $ticks"
    done
  done
}
# The CPU ticks a family has spent, threads that already ended included.
family_ticks() {
  local t=0 p ticks
  for p in $(family "$1"); do
    ticks=$(stat_ticks "/proc/$p/stat") || continue
    t=$((t + ticks))
  done
  echo "$t"
}
peak_rss() {
  local t=0 p
  for p in $(family "$1"); do t=$((t + $(rss_kb_of "$p"))); done
  echo "$t"
}

# The CPU of each process family over the same window, its peak resident
# size, and its busiest threads.
sample() {  # pairs of label and pid
  local -a labels=() pids=()
  while (($#)); do labels+=("$1"); pids+=("$2"); shift 2; done
  local dir; dir=$(mktemp -d)
  local i
  for i in "${!pids[@]}"; do
    threads "${pids[$i]}" >"$dir/before.$i"; family_ticks "${pids[$i]}" >"$dir/ticks.$i"; echo 0 >"$dir/peak.$i"
  done
  local s0; s0=$(date +%s.%N)
  for _ in $(seq "$seconds"); do
    sleep 1
    for i in "${!pids[@]}"; do
      local r; r=$(peak_rss "${pids[$i]}")
      ((r > $(cat "$dir/peak.$i"))) && echo "$r" >"$dir/peak.$i"
    done
  done
  local s1; s1=$(date +%s.%N)
  for i in "${!pids[@]}"; do
    threads "${pids[$i]}" >"$dir/after.$i"
    echo $(($(family_ticks "${pids[$i]}") - $(cat "$dir/ticks.$i"))) >"$dir/ticks.$i"
  done
  for i in "${!pids[@]}"; do
    awk -v l="${labels[$i]}" -v hz="$hz" -v s="$(echo "$s1 - $s0" | bc)" -v kb="$(cat "$dir/peak.$i")" \
      -v total="$(cat "$dir/ticks.$i")" '
      FNR == NR { before[$1] = $3; next }
      { d = $3 - before[$1]; if (d > 0) spent[$2] += d; procs[substr($1, 1, index($1, "/") - 1)] = 1 }
      END {
        n = 0; for (p in procs) n++
        printf "%-36s cpu %.3f %% of one core, resident %.1f MB peak (process + %d helpers)\n", l ":", 100 * total / hz / s, kb / 1024, n - 1
        for (t in spent) printf "    %-40s %.3f %%\n", t, 100 * spent[t] / hz / s | "sort -k2 -rn | head -6"
      }' "$dir/before.$i" "$dir/after.$i"
  done
  rm -rf "$dir"
}

work=""
start_app() {  # $1: open_hidden; sets app_pid and work
  work=$(mktemp -d)
  lay_out_stand_in_app "$work" "$app" "$root/build" "$1"
  HOME="$work/home" "$work/bin/Tovlane" &
  app_pid=$!
}
stop() {  # pids
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# The desktop's tray, for the whole run.
"$root/build/bench/tray_host" &
tray_pid=$!
trap 'kill -TERM "$tray_pid" 2>/dev/null || true' EXIT

start_app true
sleep "$settle"  # start-up, the first page load and the monitor's first turn
if [ -n "$(pgrep -P "$app_pid" -f WebKitWebProcess)" ]; then
  echo "the window was shown although the app was asked to start hidden" >&2
  stop "$app_pid"; rm -rf "$work"
  exit 1
fi
sample "window never shown" "$app_pid"
stop "$app_pid"; rm -rf "$work"

# The reference beside it: a bare WebKitGTK window with a small page, shown
# and idle, measured over the same seconds.
for round in $(seq "$rounds"); do
  ((rounds > 1)) && echo "-- round $round"
  start_app false
  "$root/build/bench/bare_first_show" --stay >/dev/null &
  bare_pid=$!
  sleep "$settle"
  # The first minute after start-up holds the storage line's "checked N s
  # ago", which changes with every refresh; after it the line changes once a
  # minute, and the page has nothing new to paint.
  sample "window shown, first minute" "$app_pid" "bare WebKitGTK window shown" "$bare_pid"
  sample "window shown, after it" "$app_pid" "bare WebKitGTK window shown" "$bare_pid"
  stop "$app_pid" "$bare_pid"; rm -rf "$work"
done
