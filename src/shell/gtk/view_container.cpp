/*
 * Places each child widget of a GtkFixed subclass by hand: the child's bounds, or a mark that it
 * fills the container, is stored on the child as object data, and the container's size_allocate
 * reads it back for each visible child. Adding a child or setting its bounds only stores data and
 * queues a resize, so new bounds take effect at the next allocation. The container asks for zero
 * width and height, leaving its size wholly to its parent.
 */
#include "shell/gtk/view_container.hpp"

#include <algorithm>
#include <cmath>

namespace bv::shell::gtk {
namespace {

constexpr const char* kBoundsKey = "bv-child-bounds";
constexpr const char* kFillKey = "bv-child-fill";

struct BvViewContainer {
  GtkFixed parent;
};
struct BvViewContainerClass {
  GtkFixedClass parent_class;
};

GType bv_view_container_get_type();
G_DEFINE_TYPE(BvViewContainer, bv_view_container, GTK_TYPE_FIXED)

int to_pixels(double v) {
  // NaN and infinities become 0 before any rounding or cast.
  if (!std::isfinite(v)) return 0;
  // Clamping to plus or minus 1e6 keeps lround and the int cast in range; 2.5 rounds to 3 and -2.5
  // to -3.
  return static_cast<int>(std::lround(std::clamp(v, -1.0e6, 1.0e6)));
}

void place_child(GtkWidget* child, gpointer data) {
  auto* container_alloc = static_cast<GtkAllocation*>(data);
  if (!gtk_widget_get_visible(child)) return;
  GtkRequisition minimum{};
  // GTK expects a size request before each allocation; the requested size itself is not used.
  gtk_widget_get_preferred_size(child, &minimum, nullptr);
  GtkAllocation rect{};
  // A filling child takes the container's whole inner rectangle, whatever bounds it may also
  // carry.
  if (g_object_get_data(G_OBJECT(child), kFillKey)) {
    rect = *container_alloc;
  } else {
    auto* bounds = static_cast<ChildBounds*>(g_object_get_data(G_OBJECT(child), kBoundsKey));
    // A child without stored bounds gets the ChildBounds defaults: 1 by 1 at the container's
    // origin.
    ChildBounds b = bounds ? *bounds : ChildBounds{};
    rect.x = container_alloc->x + to_pixels(b.x);
    rect.y = container_alloc->y + to_pixels(b.y);
    // Sizes are at least one pixel: a width of 0.2 rounds to 0 and becomes 1.
    rect.width = std::max(1, to_pixels(b.width));
    rect.height = std::max(1, to_pixels(b.height));
  }
  gtk_widget_size_allocate(child, &rect);
}

void container_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  if (gtk_widget_get_has_window(widget) && gtk_widget_get_realized(widget)) {
    gdk_window_move_resize(gtk_widget_get_window(widget), allocation->x, allocation->y, allocation->width,
                           allocation->height);
  }
  GtkAllocation inner = *allocation;
  // With its own GdkWindow, children are placed relative to that window, so the origin is 0,0;
  // without one they share the parent's coordinates and keep the allocation's offset.
  if (gtk_widget_get_has_window(widget)) inner.x = inner.y = 0;
  gtk_container_forall(GTK_CONTAINER(widget), place_child, &inner);
}

// Zero minimum and natural size lets the window shrink below its children's bounds.
void container_preferred(GtkWidget*, gint* minimum, gint* natural) {
  *minimum = 0;
  *natural = 0;
}

void bv_view_container_class_init(BvViewContainerClass* klass) {
  auto* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->size_allocate = container_size_allocate;
  widget_class->get_preferred_width = container_preferred;
  widget_class->get_preferred_height = container_preferred;
}

void bv_view_container_init(BvViewContainer*) {}

void store_bounds(GtkWidget* child, ChildBounds bounds) {
  // The object data owns a heap copy, deleted by the destroy notify when the key is set again or
  // the child is finalized.
  g_object_set_data_full(G_OBJECT(child), kBoundsKey, new ChildBounds(bounds),
                         [](gpointer p) { delete static_cast<ChildBounds*>(p); });
}

}  // namespace

GtkWidget* view_container_new() {
  return GTK_WIDGET(g_object_new(bv_view_container_get_type(), nullptr));
}

void view_container_add(GtkWidget* container, GtkWidget* child, ChildBounds bounds) {
  store_bounds(child, bounds);
  gtk_fixed_put(GTK_FIXED(container), child, 0, 0);
  // Queuing a resize reruns container_size_allocate, which is where the stored bounds are applied.
  gtk_widget_queue_resize(container);
}

void view_container_set_bounds(GtkWidget* container, GtkWidget* child, ChildBounds bounds) {
  store_bounds(child, bounds);
  gtk_widget_queue_resize(container);
}

void view_container_add_filling(GtkWidget* container, GtkWidget* child) {
  g_object_set_data(G_OBJECT(child), kFillKey, GINT_TO_POINTER(1));
  gtk_fixed_put(GTK_FIXED(container), child, 0, 0);
  gtk_widget_queue_resize(container);
}

}  // namespace bv::shell::gtk
