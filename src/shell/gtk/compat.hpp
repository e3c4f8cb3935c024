#pragma once
// The one place that knows about GTK and WebKitGTK version differences, so
// the backend code has no version conditionals. Built against WebKitGTK 4.1
// (2.40 or newer) and GTK 3.22 or newer.
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or newer is required (script message replies, evaluate_javascript)"
#endif

namespace bv::shell::gtk::compat {

// Registers a script message handler that can reply, visible only in `world`.
inline bool register_reply_handler(WebKitUserContentManager* manager, const char* name, const char* world) {
  return webkit_user_content_manager_register_script_message_handler_with_reply(manager, name, world) != FALSE;
}

// The signal name of such a handler.
inline std::string reply_handler_signal(const char* name) {
  return std::string("script-message-with-reply-received::") + name;
}

// Runs a script without waiting for its result; `world` null is the main world.
inline void evaluate_script(WebKitWebView* view, const char* script, gssize length, const char* world) {
  webkit_web_view_evaluate_javascript(view, script, length, world, nullptr, nullptr, nullptr, nullptr);
}

// A download's destination as a path: newer engines report a path, older ones a file URI.
inline std::string destination_path(const char* destination) {
  if (!destination) return {};
  if (g_str_has_prefix(destination, "file://")) {
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    std::string result = path ? path : "";
    g_free(path);
    return result;
  }
  return destination;
}

// Presents a window on behalf of a launch that has the desktop's activation
// token: Wayland takes the token itself (xdg-activation); X11 takes it as the
// startup-notification id, which also carries the launch time ("…_TIME<n>")
// that lets the window manager raise the window despite focus-stealing
// prevention.
inline void present_with_activation_token(GtkWindow* window, const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    gtk_window_present(window);
    return;
  }
#endif
  guint32 time = GDK_CURRENT_TIME;
  if (const auto at = token.rfind("_TIME"); at != std::string::npos) {
    time = static_cast<guint32>(std::strtoul(token.c_str() + at + 5, nullptr, 10));
  }
  gtk_window_set_startup_id(window, token.c_str());
  gtk_window_present_with_time(window, time);
}

}  // namespace bv::shell::gtk::compat
