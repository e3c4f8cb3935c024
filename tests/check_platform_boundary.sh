#!/usr/bin/env bash
# Fails when code outside src/shell/gtk/ includes a GTK, GDK, WebKit or GLib header.
set -u
root="$1"
hits=$(grep -rnE '^\s*#\s*include\s*[<"](gtk/|gdk/|gdk-pixbuf/|webkit2?/|webkit/|jsc/|glib|gio/|glib-object|libsoup)' \
  "$root/src" "$root/tests" "$root/bench" --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' \
  | grep -v "^$root/src/shell/gtk/" | grep -v "^$root/bench/minimal_webkit/" )
if [ -n "$hits" ]; then
  echo "toolkit headers included outside src/shell/gtk/:"
  echo "$hits"
  exit 1
fi
echo "platform boundary intact"
