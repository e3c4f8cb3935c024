#!/usr/bin/env bash
# Starts (or stops) Xvfb and openbox for the end-to-end tests, and on request
# (start-wayland) a headless Wayland compositor beside them.
# The display name is written to <state dir>/display, the Wayland socket's
# full path to <state dir>/wayland.
set -u
cmd="$1"; state="$2"
mkdir -p "$state"

stop_wayland() {
  if [ -f "$state/weston.pid" ]; then
    kill "$(cat "$state/weston.pid")" 2>/dev/null
    rm -f "$state/weston.pid"
  fi
  rm -f "$state/wayland"
}

stop() {
  stop_wayland
  for f in "$state"/openbox.pid "$state"/xvfb.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
    rm -f "$f"
  done
  rm -f "$state/display" "$state/number"
}

# weston's headless back end with its CPU renderer: no GPU, no seat. The
# socket lives in a runtime folder of its own, and clients name it by its
# full path in WAYLAND_DISPLAY.
start_wayland() {
  stop_wayland
  local runtime="$state/wayland-runtime"
  mkdir -p "$runtime" && chmod 700 "$runtime"
  rm -f "$runtime/wayland-bv" "$runtime/wayland-bv.lock"
  XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --use-pixman --width=1920 --height=1080 \
    --socket=wayland-bv --idle-time=0 --no-config >"$state/weston.log" 2>&1 &
  echo $! >"$state/weston.pid"
  for _ in $(seq 1 600); do
    if [ -S "$runtime/wayland-bv" ] && grep -q "launching.*weston-desktop-shell" "$state/weston.log"; then
      echo "$runtime/wayland-bv" >"$state/wayland"
      echo "wayland $runtime/wayland-bv ready"
      return 0
    fi
    kill -0 "$(cat "$state/weston.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "weston did not start"; cat "$state/weston.log"
  stop_wayland
  return 1
}

if [ "$cmd" = stop ]; then stop; exit 0; fi
if [ "$cmd" = stop-wayland ]; then stop_wayland; exit 0; fi
if [ "$cmd" = start-wayland ]; then start_wayland; exit $?; fi

# One attempt: Xvfb, then openbox, then wait until the window manager owns
# the screen. Every X client call is bounded, so a display that never comes
# up is given up rather than waited on for ever.
start_once() {
  # Xvfb chooses a free display number itself and writes it once it accepts
  # connections (-displayfd), so that displays started side by side never clash.
  : >"$state/number"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$state/number" >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/xvfb.pid"
  for _ in $(seq 1 600); do
    [ -s "$state/number" ] && break
    kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null || break
    sleep 0.05
  done
  num="$(tr -dc 0-9 <"$state/number")"
  [ -n "$num" ] || { echo "Xvfb did not start"; cat "$state/xvfb.log"; return 1; }

  mkdir -p "$state/home"
  HOME="$state/home" DISPLAY=":$num" openbox >"$state/openbox.log" 2>&1 &
  echo $! >"$state/openbox.pid"
  # Wait for the window manager to own the screen.
  for _ in $(seq 1 300); do
    DISPLAY=":$num" timeout 5 wmctrl -m >/dev/null 2>&1 && return 0
    kill -0 "$(cat "$state/openbox.pid")" 2>/dev/null || { cat "$state/openbox.log"; return 1; }
    sleep 0.1
  done
  return 1
}

stop
ready=
for attempt in 1 2 3; do
  if start_once; then ready=1; break; fi
  echo "display attempt $attempt failed; starting another"
  stop
done
[ -n "$ready" ] || exit 1
echo ":$num" >"$state/display"
echo "display :$num ready"
