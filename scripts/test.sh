#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite (unit, logic and end-to-end under Xvfb) on a normal build;
#   2. the unit and logic tests again on an ASan + UBSan build, and each fuzz target for a bounded time.
# Set BV_SKIP_SANITIZE=1 to skip the second pass.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

jobs="$(nproc)"
build="${BV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
# End-to-end tests each run a whole program with its own display; two at a
# time keeps windows, focus and timing steady whatever the machine's size.
(cd "$build" && ctest --output-on-failure -j "$jobs" -LE e2e && ctest --output-on-failure -j 2 -L e2e)

if [ "${BV_SKIP_SANITIZE:-0}" != 1 ]; then
  asan="${BV_ASAN_BUILD_DIR:-$root/build-asan}"
  cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DBV_SANITIZE=ON -DBV_FUZZ=ON -DBV_BUILD_E2E=OFF -DBV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$asan" -j "$jobs"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
  (cd "$asan" && ctest --output-on-failure -j "$jobs")
fi
