// Windows: creation, their signals and operations (the backend's lifecycle: gtk_lifecycle.cpp).
#include "shell/gtk/gtk_platform.hpp"

#include <cmath>
#include <exception>

#include "base/diagnostics.hpp"
#include "shell/text.hpp"
#include "manifest/context.hpp"
#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/view_container.hpp"

namespace bv::shell::gtk {
namespace {

// Non-finite sizes become 1; anything else is capped at 1e6 before rounding and raised to at least
// 1, so 0.4 gives 1, 1280.6 gives 1281 and -50 gives 1.
int logical_length(double v) {
  if (!std::isfinite(v)) return 1;
  return std::max(1, static_cast<int>(std::lround(std::min(v, 1.0e6))));
}

// A scale below 1 is treated as 1, and lround rounds halves away from zero: 1921 physical pixels
// at scale 2 give 960.5, then 961.
int to_logical(std::int64_t physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / std::max(1, scale)));
}

// The one message for every failed lookup, including windows that still exist but are already
// closing.
std::string no_window(std::string_view label) { return cat("window not found: ", label); }

// Returns null unless the buffer holds exactly width × height × 4 bytes (a 32×32 icon needs 4096).
// The pixels are read as 8-bit RGBA with a row stride of width × 4.
GObjectPtr<GdkPixbuf> icon_pixbuf(const manifest::WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so
  // dropping ours below leaves the pixbuf whole.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return adopt(pixbuf);
}

// Every window signal below is connected in make_window with the GtkPlatform as its user data.
GtkPlatform* self_of(gpointer data) { return static_cast<GtkPlatform*>(data); }

// --- window signals ---------------------------------------------------------------

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  // configure-event arrives on moves and resizes alike; report_window_geometry sorts out which of
  // the two changed.
  guard("configure-event", [&] {
    if (auto record = self_of(data)->window_by_widget(GTK_WINDOW(widget))) {
      self_of(data)->report_window_geometry(*record);
    }
  });
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  // TRUE stops GTK's default destroy, so a throwing handler leaves the window open. A widget with
  // no record gets FALSE and is destroyed by GTK as usual.
  return guard_value("delete-event", TRUE, [&]() -> gboolean {
    auto* self = self_of(data);
    auto record = self->window_by_widget(GTK_WINDOW(widget));
    if (!record) return FALSE;
    window_event::CloseRequested event;
    self->emit_window_event(record->label, event);
    if (*event.prevent) return TRUE;
    // Marked before the destroy so that, while the destroy signal runs, window_or_error,
    // has_window and window_labels already treat the window as gone; the record itself is erased
    // in window_destroyed.
    record->closing = true;
    gtk_widget_destroy(widget);
    return TRUE;
  });
}

void on_destroy(GtkWidget* widget, gpointer data) {
  // Fires for every destroy, whether it comes from on_delete, close_all_windows or GTK.
  guard("destroy", [&] { self_of(data)->window_destroyed(GTK_WINDOW(widget)); });
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  // The flags are read from the new state mask; is_window_minimized relies only on them.
  guard("window-state-event", [&] {
    if (auto record = self_of(data)->window_by_widget(GTK_WINDOW(widget))) {
      record->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      record->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
  });
  return FALSE;
}

gboolean on_focus_change(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
  // Both focus-in and focus-out land here; event->in tells them apart.
  guard("focus-event", [&] {
    if (auto record = self_of(data)->window_by_widget(GTK_WINDOW(widget))) {
      self_of(data)->emit_window_event(record->label, window_event::Focused{event->in != 0});
    }
  });
  return FALSE;
}

void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
  // Reports only real changes against last_scale, which make_window seeds. The new inner size is
  // the logical size times the scale: 800×600 at scale 2 gives 1600×1200, and negative products
  // clamp to 0.
  guard("scale-factor", [&] {
    auto* self = self_of(data);
    auto record = self->window_by_widget(GTK_WINDOW(object));
    if (!record) return;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
    if (scale == record->last_scale) return;
    record->last_scale = scale;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(object), &w, &h);
    window_event::ScaleFactorChanged event;
    event.scale_factor = scale;
    event.new_inner_size = PhysicalSize{static_cast<std::uint32_t>(std::max(0, w * scale)),
                                        static_cast<std::uint32_t>(std::max(0, h * scale))};
    self->emit_window_event(record->label, event);
  });
}

}  // namespace

// --- window records -----------------------------------------------------------------

std::shared_ptr<WindowRecord> GtkPlatform::find_window(std::string_view label) const {
  // The std::less<> map allows lookup by string_view. Closing windows are returned too;
  // window_or_error filters them.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<ViewRecord> GtkPlatform::find_view(std::string_view label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second;
}

// A linear scan comparing GtkWindow pointers; it finds a closing window as long as its record is
// still in windows_.
std::shared_ptr<WindowRecord> GtkPlatform::window_by_widget(GtkWindow* window) const {
  for (const auto& [label, record] : windows_) {
    if (record->window.get() == window) return record;
  }
  return nullptr;
}

Result<std::shared_ptr<WindowRecord>> GtkPlatform::window_or_error(std::string_view label) const {
  auto record = find_window(label);
  // A window in the middle of closing counts as missing, so operations on it fail instead of
  // touching a widget that is being destroyed.
  if (!record || record->closing) return std::unexpected(no_window(label));
  return record;
}

void GtkPlatform::emit_window_event(const std::string& label, const WindowEvent& event) {
  // host_ is set in init, so no event can be sent before init has run.
  host_->dispatch_window_event(label, event);
}

// Converts GTK's logical size and position to physical ones. Resized and Moved are sent only when
// they differ from the last values sent; both start empty, so the first call always sends both.
void GtkPlatform::report_window_geometry(WindowRecord& record) {
  GtkWindow* window = record.window.get();
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(window, &w, &h);
  gtk_window_get_position(window, &x, &y);
  const PhysicalSize size{static_cast<std::uint32_t>(std::max(0, w * scale)),
                          static_cast<std::uint32_t>(std::max(0, h * scale))};
  const PhysicalPosition position{x * scale, y * scale};
  const std::string label = record.label;
  if (record.last_size != size) {
    record.last_size = size;
    emit_window_event(label, window_event::Resized{size});
  }
  if (record.last_position != position) {
    record.last_position = position;
    emit_window_event(label, window_event::Moved{position});
  }
}

// Views of the window are dropped first, then the window. Destroyed is sent after the erase, so
// its listeners already see has_window as false. Emptying the map tells the host its last window
// is gone.
void GtkPlatform::window_destroyed(GtkWindow* window) {
  auto record = window_by_widget(window);
  if (!record) return;
  const std::string label = record->label;
  std::erase_if(views_, [&](const auto& entry) { return entry.second->window_label == label; });
  windows_.erase(label);
  emit_window_event(label, window_event::Destroyed{});
  if (windows_.empty()) host_->on_last_window_destroyed();
}

void GtkPlatform::close_all_windows() {
  // A snapshot is taken because each destroy erases from windows_ through window_destroyed while
  // the loop below runs.
  std::vector<std::shared_ptr<WindowRecord>> open;
  for (const auto& [label, record] : windows_) {
    if (!record->closing) open.push_back(record);
  }
  if (windows_.empty()) {
    // No window yet (or any more): the end of the last window all the same.
    host_->on_last_window_destroyed();
    return;
  }
  // An open dialog (print, save) is closed as its window manager's button
  // would: a print dialog runs a loop of its own, which would otherwise
  // keep the program alive after its windows have gone.
  GList* toplevels = gtk_window_list_toplevels();
  // The list holds no references of its own; a dialog's response can destroy it, so every toplevel
  // is referenced for the walk, and g_list_free_full drops those references.
  g_list_foreach(toplevels, reinterpret_cast<GFunc>(+[](gpointer widget, gpointer) { g_object_ref(widget); }), nullptr);
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_DELETE_EVENT);
    }
  }
  g_list_free_full(toplevels, g_object_unref);
  for (const auto& record : open) {
    // A CloseRequested handler of an earlier window may already have closed this one, and this
    // window's own handler may close it as well, hence the two checks.
    if (record->closing) continue;
    // As at the window manager's close button, but the end of the session
    // cannot be refused: a prevented close still closes.
    window_event::CloseRequested event;
    emit_window_event(record->label, event);
    if (record->closing) continue;
    // The prevent flag is never read here, so a refused close still goes ahead.
    record->closing = true;
    gtk_widget_destroy(GTK_WIDGET(record->window.get()));
  }
}

std::shared_ptr<WindowRecord> GtkPlatform::make_window(const WindowBuilder& builder) {
  // Builds the window hidden. Sizes are logical pixels through logical_length, and the position is
  // rounded to whole pixels. The record is filed under its label and replaces any record with that
  // label, so callers check for duplicates first.
  auto record = std::make_shared<WindowRecord>();
  record->label = builder.label;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The record keeps its own reference, so the GtkWindow pointer stays valid as long as the record
  // does.
  record->window = retain(GTK_WINDOW(widget));
  GtkWindow* window = record->window.get();
  gtk_window_set_title(window, builder.title.c_str());
  if (builder.inner_size) {
    gtk_window_set_default_size(window, logical_length(builder.inner_size->width),
                                logical_length(builder.inner_size->height));
  } else {
    gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  }
  if (builder.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = logical_length(builder.min_inner_size->width);
    hints.min_height = logical_length(builder.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (builder.position) {
    gtk_window_move(window, static_cast<int>(std::lround(builder.position->x)),
                    static_cast<int>(std::lround(builder.position->y)));
  }
  if (const auto& icon = host_->context().window_icon) {
    if (auto pixbuf = icon_pixbuf(*icon)) gtk_window_set_icon(window, pixbuf.get());
  }
  record->container = view_container_new();
  gtk_container_add(GTK_CONTAINER(window), record->container);
  gtk_widget_show(record->container);
  // Seeded so on_scale_factor reports only changes from here on.
  record->last_scale = gtk_widget_get_scale_factor(widget);

  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_change), this);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
  windows_[record->label] = record;
  return record;
}

Status GtkPlatform::create_window(const WindowBuilder& builder) {
  // find_window also sees closing windows, so a label cannot be reused until its old window's
  // destroy has erased the record.
  if (find_window(builder.label)) return std::unexpected(cat("a window labelled ", builder.label, " exists"));
  auto record = make_window(builder);
  if (builder.visible) gtk_widget_show(GTK_WIDGET(record->window.get()));
  return {};
}

bool GtkPlatform::has_window(std::string_view label) const {
  auto record = find_window(label);
  return record && !record->closing;
}

std::vector<std::string> GtkPlatform::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, record] : windows_) {
    if (!record->closing) labels.push_back(label);
  }
  return labels;
}

// --- window operations ----------------------------------------------------------------

#define BV_WINDOW_OR_RETURN(name, label)     \
  auto name##_found = window_or_error(label); \
  if (!name##_found) return std::unexpected(name##_found.error()); \
  auto& name = *name##_found

Status GtkPlatform::show_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  // An explicit show replaces the wait for the engine's ready-to-show that popups otherwise make.
  record->show_when_ready = false;
  gtk_widget_show(GTK_WIDGET(record->window.get()));
  return {};
}

Status GtkPlatform::hide_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  gtk_widget_hide(GTK_WIDGET(record->window.get()));
  return {};
}

void GtkPlatform::set_activation_token(std::optional<std::string> token) { activation_token_ = std::move(token); }

Status GtkPlatform::focus_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  // One token raises one window.
  if (auto token = std::exchange(activation_token_, std::nullopt)) {
    compat::present_with_activation_token(record->window.get(), *token);
  } else {
    gtk_window_present(record->window.get());
  }
  return {};
}

Status GtkPlatform::close_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  // gtk_window_close goes through delete-event, so on_delete's CloseRequested can still prevent
  // this close, unlike in close_all_windows.
  gtk_window_close(record->window.get());
  return {};
}

Status GtkPlatform::maximize_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  gtk_window_maximize(record->window.get());
  return {};
}

Status GtkPlatform::unmaximize_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  gtk_window_unmaximize(record->window.get());
  return {};
}

Status GtkPlatform::minimize_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  gtk_window_iconify(record->window.get());
  return {};
}

Status GtkPlatform::unminimize_window(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  gtk_window_deiconify(record->window.get());
  return {};
}

Result<bool> GtkPlatform::is_window_maximized(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  // GTK's own query covers the time before a window-state event has updated the cached flag.
  return record->maximized || gtk_window_is_maximized(record->window.get());
}

Result<bool> GtkPlatform::is_window_minimized(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  // Only the cached flag from window-state events is used; a window no such event has reached yet
  // reports false.
  return record->minimized;
}

Result<bool> GtkPlatform::is_window_visible(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  return gtk_widget_get_visible(GTK_WIDGET(record->window.get())) != FALSE;
}

Result<PhysicalSize> GtkPlatform::window_inner_size(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get()));
  int w = 0, h = 0;
  gtk_window_get_size(record->window.get(), &w, &h);
  // Logical size times the widget's scale: 800×600 at scale 2 gives 1600×1200.
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, w * scale)),
                      static_cast<std::uint32_t>(std::max(0, h * scale))};
}

Result<PhysicalPosition> GtkPlatform::window_outer_position(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get()));
  int x = 0, y = 0;
  gtk_window_get_position(record->window.get(), &x, &y);
  return PhysicalPosition{x * scale, y * scale};
}

Result<double> GtkPlatform::window_scale_factor(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get())));
}

// Each monitor's logical geometry is multiplied by that monitor's own scale, clamped to at least
// 1. A missing model gives an empty name, and a null monitor is skipped.
Result<std::vector<Monitor>> GtkPlatform::available_monitors(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(record->window.get()));
  if (!display) return std::unexpected(std::string("no display"));
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    m.position = PhysicalPosition{area.x * scale, area.y * scale};
    m.size = PhysicalSize{static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                          static_cast<std::uint32_t>(std::max(0, area.height * scale))};
    m.scale_factor = scale;
    monitors.push_back(std::move(m));
  }
  return monitors;
}

// Physical pixels are divided by the scale and rounded, at least 1: 1601×1201 at scale 2 gives
// 800.5×600.5, then 801×601.
Status GtkPlatform::set_window_size(std::string_view label, PhysicalSize size) {
  BV_WINDOW_OR_RETURN(record, label);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get()));
  gtk_window_resize(record->window.get(), std::max(1, to_logical(size.width, scale)),
                    std::max(1, to_logical(size.height, scale)));
  return {};
}

Status GtkPlatform::set_window_position(std::string_view label, PhysicalPosition position) {
  BV_WINDOW_OR_RETURN(record, label);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get()));
  // Positions are not clamped, so negative coordinates pass through.
  gtk_window_move(record->window.get(), to_logical(position.x, scale), to_logical(position.y, scale));
  return {};
}

Status GtkPlatform::set_window_title(std::string_view label, std::string_view title) {
  BV_WINDOW_OR_RETURN(record, label);
  gtk_window_set_title(record->window.get(), std::string(title).c_str());
  return {};
}

// Needs a realized GdkWindow and a pointer on the display's default seat; a missing one is an
// error, but a released button is not.
Status GtkPlatform::start_dragging(std::string_view label) {
  BV_WINDOW_OR_RETURN(record, label);
  GtkWidget* widget = GTK_WIDGET(record->window.get());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return std::unexpected(std::string("the window is not shown"));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("no pointer device"));
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk_window, nullptr, &mask);
  // The press may already be over (a plain click): a move would then stick to the pointer.
  if ((mask & GDK_BUTTON1_MASK) == 0) return {};
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 matches the press checked above; the pointer's position is given in screen
  // coordinates, which the move drag takes.
  gtk_window_begin_move_drag(record->window.get(), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

}  // namespace bv::shell::gtk
