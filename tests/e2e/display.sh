#!/usr/bin/env bash
# Starts (or stops) Xvfb and openbox for the end-to-end tests.
# The display name is written to <state dir>/display.
set -u
cmd="$1"; state="$2"
mkdir -p "$state"

stop() {
  for f in "$state"/openbox.pid "$state"/xvfb.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
    rm -f "$f"
  done
  rm -f "$state/display"
}

if [ "$cmd" = stop ]; then stop; exit 0; fi

stop
# A display number nobody uses.
for n in $(seq 91 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then num=$n; break; fi
done
[ -n "${num:-}" ] || { echo "no free display number"; exit 1; }

Xvfb ":$num" -screen 0 1920x1080x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
echo $! >"$state/xvfb.pid"
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$num" ] && break
  sleep 0.1
done
[ -e "/tmp/.X11-unix/X$num" ] || { echo "Xvfb did not start"; cat "$state/xvfb.log"; exit 1; }

mkdir -p "$state/home"
HOME="$state/home" DISPLAY=":$num" openbox >"$state/openbox.log" 2>&1 &
echo $! >"$state/openbox.pid"
# Wait for the window manager to own the screen.
for _ in $(seq 1 100); do
  DISPLAY=":$num" wmctrl -m >/dev/null 2>&1 && break
  sleep 0.1
done
echo ":$num" >"$state/display"
echo "display :$num ready"
