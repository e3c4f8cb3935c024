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
  rm -f "$state/display" "$state/number"
}

if [ "$cmd" = stop ]; then stop; exit 0; fi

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
