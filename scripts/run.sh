#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Arguments are
# passed on to the program (for example a brenvolta:// link).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${BV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target brenvolta
exec "$build/src/brenvolta" "$@"
