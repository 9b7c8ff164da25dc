#!/usr/bin/env bash
# Idle cost of the running application: CPU (percent of one core) and resident
# memory of its own process plus its WebKit helpers, over a window of seconds
# (60 by default), with the stand-in media server running beside it. Measured
# twice: the settings window never shown, then shown on a first run's page
# with nothing happening; and, side by side with the shown window, a bare
# WebKitGTK window showing a small page (bare_first_show --stay) measured
# the same way.
# Each is measured once start-up is well over (the first page load, the
# fonts, the first readings), so only what runs while nothing happens counts.
#   bash bench/idle.sh [seconds]     (after scripts/build.sh)
# TOVLANE_IDLE_APP names another build of the program to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}

if [ "${1:-}" != "--inside" ]; then
  # A home of its own, so the session's keyring and caches stay out of ours.
  HOME=$(mktemp -d); export HOME XDG_RUNTIME_DIR=$HOME
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- bash "$0" --inside "$seconds"
fi
seconds=$2
app=${TOVLANE_IDLE_APP:-$root/build/src/Tovlane}
settle=20
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

hz=$(getconf CLK_TCK)
ticks_of() {  # utime + stime of one process
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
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
sum() { local t=0; for p in $(family "$1"); do t=$((t + $($2 "$p"))); done; echo "$t"; }

# The CPU of a process family over the window, and its peak resident size.
sample() {  # $1: label, $2: pid
  local pid=$2
  local t0 s0; t0=$(sum "$pid" ticks_of); s0=$(date +%s.%N)
  local peak=0
  for _ in $(seq "$seconds"); do
    sleep 1
    local r; r=$(sum "$pid" rss_kb_of); ((r > peak)) && peak=$r
  done
  local t1 s1; t1=$(sum "$pid" ticks_of); s1=$(date +%s.%N)
  local helpers; helpers=$(($(family "$pid" | wc -l) - 1))
  awk -v l="$1" -v t="$((t1 - t0))" -v hz="$hz" -v s0="$s0" -v s1="$s1" -v kb="$peak" -v h="$helpers" \
    'BEGIN { printf "%s: cpu %.3f %% of one core, resident %.1f MB peak (process + %d helpers)\n", l, 100 * t / hz / (s1 - s0), kb / 1024, h }'
}

measure() {  # $1: label, $2: open_hidden
  local work; work=$(mktemp -d)
  mkdir -p "$work/bin" "$work/home/clips"
  cp "$app" "$work/bin/Tovlane"
  cp "$root/build/tests/fakes/fake_sidecar" "$work/bin/tovlane-server"
  cp "$root/build/tests/fakes/fake_sidecar" "$work/bin/tovlane-pass-edge"
  : >"$work/bin/cloudflared"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/ffmpeg"; cp "$work/bin/ffmpeg" "$work/bin/ffprobe"
  chmod +x "$work/bin/"*
  echo '{"check": true}' >"$work/bin/fake-scenario.json"
  local cfg="$work/home/Library/Application Support/Tovlane"
  mkdir -p "$cfg"
  cat >"$cfg/config.json" <<JSON
{"version":1,"name":"","storage":{"provider":"local","endpoint":"","bucket":"","region":"","key_prefix":"","force_path_style":false,"dir":"$work/home/clips"},"discord":{"guild_id":"","account":""},"updates":{"enabled":true,"apply_automatically":true},"keep_awake":false,"drop_folder_owner":"","open_hidden":$2,"port":18471}
JSON
  HOME="$work/home" "$work/bin/Tovlane" &
  local pid=$!
  sleep "$settle"  # start-up, the first page load and the monitor's first turn
  sample "$1" "$pid"
  kill -TERM "$pid"; wait "$pid" || true
  rm -rf "$work"
}

# The reference: a bare WebKitGTK window with a small page, shown and idle.
measure_bare() {
  "$root/build/bench/bare_first_show" --stay >/dev/null &
  local pid=$!
  sleep "$settle"
  sample "bare WebKitGTK window shown" "$pid"
  kill -TERM "$pid"; wait "$pid" || true
}

measure "window never shown" true
measure "window shown" false
measure_bare
