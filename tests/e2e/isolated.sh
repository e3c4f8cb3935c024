#!/usr/bin/env bash
# Runs one end-to-end test command in a network namespace of its own, with its
# own Xvfb and window manager, so that tests can run side by side: their fixed
# loopback ports and abstract Unix sockets belong to the namespace, and their
# windows, focus and keystrokes to their own display. Needs root (CI runs as
# root); tests/e2e/CMakeLists.txt uses it only where `unshare -n` works.
# Usage: isolated.sh <command...>
set -u
if [ -z "${BV_E2E_IN_NAMESPACE:-}" ]; then
  BV_E2E_IN_NAMESPACE=1 exec unshare -n -- "$0" "$@"
fi
ip link set lo up || exit 1
state="$(mktemp -d "${TMPDIR:-/tmp}/bv-e2e-display.XXXXXX")"
cleanup() {
  "$(dirname "$0")/display.sh" stop "$state" >/dev/null
  rm -rf "$state"
}
trap cleanup EXIT
"$(dirname "$0")/display.sh" start "$state" >/dev/null || { cat "$state"/*.log 2>/dev/null; exit 1; }
BV_E2E_STATE_DIR="$state" "$@"
