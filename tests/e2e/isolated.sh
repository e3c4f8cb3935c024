#!/usr/bin/env bash
# Runs one end-to-end test command in network and mount namespaces of its own,
# with its own Xvfb and window manager, so that tests can run side by side:
# their fixed loopback ports and abstract Unix sockets belong to the namespace,
# and their windows, focus and keystrokes to their own display. The namespace
# also has the non-loopback test hosts of tests/e2e/hosts (10.77.0.0/24 on lo,
# named in a private /etc/hosts). Needs root (CI runs as root);
# tests/e2e/CMakeLists.txt uses it only where `unshare -n -m` works.
# Usage: isolated.sh <command...>
set -u
if [ -z "${BV_E2E_IN_NAMESPACE:-}" ]; then
  BV_E2E_IN_NAMESPACE=1 exec unshare -n -m --propagation private -- "$0" "$@"
fi
ip link set lo up || exit 1
# Non-loopback hosts: addresses on lo that the engine does not treat as local.
for a in 10.77.0.1 10.77.0.2 10.77.0.3 10.77.0.4; do ip addr add "$a/32" dev lo || exit 1; done
mount --bind "$(dirname "$0")/hosts" /etc/hosts || exit 1
export BV_E2E_PRIVATE_HOSTS=1
state="$(mktemp -d "${TMPDIR:-/tmp}/bv-e2e-display.XXXXXX")"
cleanup() {
  "$(dirname "$0")/display.sh" stop "$state" >/dev/null
  rm -rf "$state"
}
trap cleanup EXIT
"$(dirname "$0")/display.sh" start "$state" >/dev/null || { cat "$state"/*.log 2>/dev/null; exit 1; }
if [ -n "${BV_E2E_WAYLAND:-}" ]; then
  "$(dirname "$0")/display.sh" start-wayland "$state" >/dev/null || { cat "$state"/weston.log 2>/dev/null; exit 1; }
fi
BV_E2E_STATE_DIR="$state" "$@"
