#pragma once
// A GtkFixed subclass that places each child webview at the logical bounds
// the application set, so several webviews share one window. Its own size
// request is zero, so the window can always shrink.
#include <gtk/gtk.h>

namespace bv::shell::gtk {

struct ChildBounds {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
};

GtkWidget* view_container_new();
// Adds `child` at `bounds` (logical units, relative to the container).
void view_container_add(GtkWidget* container, GtkWidget* child, ChildBounds bounds);
// Moves and resizes a child; takes effect at the next allocation.
void view_container_set_bounds(GtkWidget* container, GtkWidget* child, ChildBounds bounds);
// A child that fills the container whatever its size (webview windows).
void view_container_add_filling(GtkWidget* container, GtkWidget* child);

}  // namespace bv::shell::gtk
