#!/usr/bin/env bash
# A missing embedded input (a local page, the page-bridge script, the
# updater's public key) must stop the configure step with a message that
# names the file, instead of building a program without it.
# Usage: missing_inputs.sh <source dir>
set -uo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/src"
failures=0

# A copy of the sources without build folders or history; one build folder,
# configured once in full, then again (quickly, from its cache) per case.
mkdir -p "$tree"
tar -C "$src" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$tree" -xf -
configure() {
  cmake -S "$tree" -B "$work/build" -DBV_BUILD_TESTS=OFF -DBV_BUILD_E2E=OFF -DBV_BUILD_BENCH=OFF \
    -DBV_UPDATE_PUBKEY_FILE="$tree/packaging/brenvolta.pub" "$@" 2>&1
}
if ! configure >"$work/intact.log"; then
  echo "FAIL the intact tree does not configure:"
  tail -20 "$work/intact.log"
  exit 1
fi
echo "ok   the intact tree configures"

# expect_failure <name> <path the message must name> [cmake args]
expect_failure() {
  local name="$1" file="$2" out
  if out="$(configure "${@:3}")"; then
    echo "FAIL $name: the configure step succeeded"
    failures=$((failures + 1))
  elif ! grep -qF -- "$file" <<<"$out"; then
    echo "FAIL $name: the message does not name $file:"
    echo "$out" | tail -20
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

for f in web/titlebar.html web/index.html web/spike.html src/bridge/page_bridge.js; do
  mv "$tree/$f" "$work/kept"
  expect_failure "missing $f" "$tree/$f"
  mv "$work/kept" "$tree/$f"
done

expect_failure "missing public key" "$tree/packaging/none.pub" -DBV_UPDATE_PUBKEY_FILE="$tree/packaging/none.pub"
: >"$tree/packaging/empty.pub"
expect_failure "empty public key" "$tree/packaging/empty.pub" -DBV_UPDATE_PUBKEY_FILE="$tree/packaging/empty.pub"

[ "$failures" -eq 0 ]
