# Sourced by the benches that run the real application: the virtual display
# and private bus they run in, and the application's folder over the stand-in
# sidecars, in a home of its own.

# Runs the calling bench again inside one virtual display with a private bus,
# in a home of its own so the session's keyring and caches stay out of ours;
# the desktop's folders are that home's too (~/.local/share, ~/Videos).
#   in_virtual_display "$0" ARGS...     (does not return; the bench then sees --inside ARGS...)
in_virtual_display() {
  local script=$1
  shift
  HOME=$(mktemp -d)
  export HOME XDG_RUNTIME_DIR=$HOME
  unset XDG_DATA_HOME XDG_CONFIG_HOME
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- bash "$script" --inside "$@"
}

# A port no one holds now, so runs side by side do not collide.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Lays out, in the folder $1, the application $2 as it is installed (bin/) with
# the stand-in media server and pass edge of the build folder $3 beside it, and
# a home (home/) whose configuration keeps clips in a folder and opens the
# window at start unless $4 is true. Run it as: HOME="$1/home" "$1/bin/Tovlane".
lay_out_stand_in_app() {
  local work=$1 app=$2 build=$3 open_hidden=$4
  mkdir -p "$work/bin" "$work/home/clips"
  cp "$app" "$work/bin/Tovlane"
  cp "$build/tests/fakes/fake_sidecar" "$work/bin/tovlane-server"
  cp "$build/tests/fakes/fake_sidecar" "$work/bin/tovlane-pass-edge"
  : >"$work/bin/cloudflared"
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/ffmpeg"
  cp "$work/bin/ffmpeg" "$work/bin/ffprobe"
  chmod +x "$work/bin/"*
  echo '{"check": true}' >"$work/bin/fake-scenario.json"
  local cfg="$work/home/.local/share/Tovlane"
  mkdir -p "$cfg"
  cat >"$cfg/config.json" <<JSON
{"version":1,"name":"","storage":{"provider":"local","endpoint":"","bucket":"","region":"","key_prefix":"","force_path_style":false,"dir":"$work/home/clips"},"discord":{"guild_id":"","account":""},"updates":{"enabled":true,"apply_automatically":true},"keep_awake":false,"drop_folder_owner":"","open_hidden":$open_hidden,"port":$(free_port)}
JSON
}
