// Webviews: creation, first pages, the navigation and new-window hooks, and
// the before-unload question (navigation decisions: navigation_decisions.cpp;
// the bridge's native side: gtk_bridge.cpp; downloads: gtk_downloads.cpp).
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "shell/text.hpp"
#include "manifest/calling_page.hpp"
#include "shell/bridge_message.hpp"
#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/js_string_slices.hpp"
#include "shell/gtk/navigation_protocol.hpp"
#include "shell/gtk/view_container.hpp"
#include "url/url.hpp"

namespace bv::shell::gtk {
namespace {

GtkPlatform* self_of(gpointer data) { return static_cast<GtkPlatform*>(data); }

// What an opener handle of ours refers to: the requesting view's record,
// kept while the handle lives.
class ViewOpener final : public OpenerHandle::Target {
 public:
  explicit ViewOpener(std::shared_ptr<ViewRecord> record_) : record(std::move(record_)) {}
  const std::shared_ptr<ViewRecord> record;
};

std::string no_webview(std::string_view label) { return cat("webview not found: ", label); }
std::string no_window_text(std::string_view label) { return cat("window not found: ", label); }

std::string local_page_uri(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return cat(config::local_scheme, "://", config::local_host, "/", path);
}

// --- view signals ----------------------------------------------------------------------

// Our own local pages and empty documents need no gate; everything else does.
bool is_own_page_uri(const char* uri) {
  if (!uri || !*uri || std::string_view(uri) == "about:blank") return true;
  auto parsed = url::parse(uri);
  return parsed && parsed->scheme() == config::local_scheme;
}

// Navigation policy applies to the top-level document only; which requests
// are its, and when the handler is asked, is in navigation_decisions.cpp.
// Navigation decisions go on and frames inside the page never reach the
// handler, except that without the web-process extension no navigation from
// outside goes on at all: a request sent before the handler is asked could not
// be taken back.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    bool refused = false;
    guard("decide-policy", [&] {
      auto record = self_of(data)->view_by_widget(view);
      if (!record) return;
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (!self_of(data)->navigation_gated() && !is_own_page_uri(webkit_uri_request_get_uri(request))) {
        refused = true;
        return;
      }
      self_of(data)->note_navigation_decision(*record, action);
    });
    if (refused) {
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The new-window handler decides in "create".
    const bool handled = guard_value("decide-policy", false, [&] {
      auto record = self_of(data)->view_by_widget(view);
      return record && static_cast<bool>(record->on_new_window);
    });
    if (handled) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const bool allow = guard_value("decide-policy", false, [&] {
    auto record = self_of(data)->view_by_widget(view);
    if (!record) return false;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    return self_of(data)->decide_main_frame_response(*record, uri);
  });
  if (allow) return FALSE;  // the engine's default: show, or download
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  return guard_value("create", static_cast<GtkWidget*>(nullptr), [&]() -> GtkWidget* {
    auto record = self_of(data)->view_by_widget(view);
    return record ? self_of(data)->on_create(*record, action) : nullptr;
  });
}

void on_ready_to_show_cb(WebKitWebView* view, gpointer data) {
  guard("ready-to-show", [&] { self_of(data)->on_ready_to_show(view); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  guard("load-changed", [&] {
    auto record = self_of(data)->view_by_widget(view);
    if (!record) return;
    self_of(data)->note_main_frame_load(*record, event);
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    self_of(data)->tell_view_identity(*record);
  });
}

// A refused top-level navigation ends as a failed load of our marker
// address: no error page, the page shown stays.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  guard("load-failed", [&] {
    if (auto record = self_of(data)->view_by_widget(view)) self_of(data)->note_main_frame_load_failed(*record);
  });
  return uri && g_str_has_prefix(uri, kRefusedNavigationUri) ? TRUE : FALSE;
}

// The navigation extension's fences (navigation_protocol.hpp).
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kNavigationFenceMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kNavigationFenceType))) return TRUE;
  gchar* process = nullptr;
  guint64 fence = 0;
  g_variant_get(parameters, kNavigationFenceType, &process, &fence);
  guard("navigation fence", [&] {
    if (auto record = self_of(data)->view_by_widget(view)) self_of(data)->note_navigation_fence(*record, process, fence);
  });
  g_free(process);
  return TRUE;
}

// What the application knew of the view's loads came from the process that
// ended; its replacement starts a sequence of its own.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  guard("web-process-terminated", [&] {
    if (auto record = self_of(data)->view_by_widget(view)) self_of(data)->note_web_process_gone(*record);
  });
}

void on_view_close(WebKitWebView* view, gpointer data) {
  guard("close", [&] {
    auto* self = self_of(data);
    auto record = self->view_by_widget(view);
    if (!record) return;
    // The answer to our own question (ask_to_leave_page): the page may be
    // left; it is not closed here.
    if (record->leave_question) {
      auto done = std::exchange(record->leave_question, nullptr);
      done(true);
      return;
    }
    // Only a window that holds just this view closes with its page.
    auto window = self->find_window(record->window_label);
    if (window && window->single_view) (void)self->close_window(window->label);
  });
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  return guard_value("script-dialog", false, [&] {
           auto record = self_of(data)->view_by_widget(view);
           return record && self_of(data)->on_before_unload_dialog(*record, dialog);
         })
             ? TRUE
             : FALSE;
}

}  // namespace

std::shared_ptr<ViewRecord> GtkPlatform::view_by_widget(WebKitWebView* view) const {
  for (const auto& [label, record] : views_) {
    if (record->view.get() == view) return record;
  }
  return nullptr;
}

std::shared_ptr<ViewRecord> GtkPlatform::view_by_page_id(std::uint64_t page_id) const {
  for (const auto& [label, record] : views_) {
    if (webkit_web_view_get_page_id(record->view.get()) == page_id) return record;
  }
  return nullptr;
}

std::shared_ptr<ViewRecord> GtkPlatform::view_by_token(std::string_view token) const {
  if (token.empty()) return nullptr;
  for (const auto& [label, record] : views_) {
    if (record->token == token) return record;
  }
  return nullptr;
}

Result<std::shared_ptr<ViewRecord>> GtkPlatform::view_or_error(std::string_view label) const {
  auto record = find_view(label);
  if (!record) return std::unexpected(no_webview(label));
  return record;
}

Result<std::shared_ptr<ViewRecord>> GtkPlatform::make_view(const std::string& window_label,
                                                           WebviewDescription description, WebKitWebView* related_to) {
  if (description.label.empty()) return std::unexpected(std::string("a webview needs a label"));
  if (find_view(description.label)) return std::unexpected(cat("a webview labelled ", description.label, " exists"));
  auto record = std::make_shared<ViewRecord>();
  record->label = description.label;
  record->window_label = window_label;
  record->on_navigation = std::move(description.on_navigation);
  record->may_load_in_place = std::move(description.may_load_in_place);
  record->on_new_window = std::move(description.on_new_window);
  record->on_download = std::move(description.on_download);
  record->opener = related_to;

  set_up_bridge(*record, description.init_scripts);
  WebKitUserContentManager* manager = record->content_manager.get();

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // A page may open a window after an await (no gesture left) when the
  // application decides about new windows itself.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(),
                                                                record->on_new_window ? TRUE : FALSE);
  if (description.simple_page || software_gl_) {
    // No GPU compositor: with software GL it costs memory and time for
    // nothing; elsewhere the engine's default stays for pages of the web.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (description.simple_page) {
    // No cache of left pages in its web process.
    webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  }
  GObject* object = related_to ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related_to,
                                                                    "user-content-manager", manager, "settings",
                                                                    settings.get(), nullptr))
                               : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                                    web_context_.get(), "user-content-manager",
                                                                    manager, "settings", settings.get(), nullptr));
  record->view = retain(WEBKIT_WEB_VIEW(object));
  WebKitWebView* view = record->view.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create_cb), this);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show_cb), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  views_[record->label] = record;
  return record;
}

void GtkPlatform::start_first_load(ViewRecord& record, const WebviewUrl& url) {
  const std::string uri = url.kind == WebviewUrl::Kind::Local ? local_page_uri(url.value) : url.value;
  record.skip_first_navigation = true;
  webkit_web_view_load_uri(record.view.get(), uri.c_str());
}

Status GtkPlatform::add_child_webview(std::string_view window_label, WebviewDescription webview,
                                      LogicalPosition position, LogicalSize size) {
  auto window = find_window(window_label);
  if (!window || window->closing) return std::unexpected(no_window_text(window_label));
  const WebviewUrl url = webview.url;
  auto made = make_view(window->label, std::move(webview), nullptr);
  if (!made) return std::unexpected(made.error());
  auto& record = *made;
  GtkWidget* widget = GTK_WIDGET(record->view.get());
  view_container_add(window->container, widget, ChildBounds{position.x, position.y, size.width, size.height});
  gtk_widget_show(widget);
  start_first_load(*record, url);
  return {};
}

Status GtkPlatform::create_webview_window(WebviewWindowDescription description) {
  if (find_window(description.window.label)) {
    return std::unexpected(cat("a window labelled ", description.window.label, " exists"));
  }
  WebKitWebView* opener_view = nullptr;
  if (description.opener) {
    // Only our own openers name a view, and only one still open counts.
    const auto* opener = dynamic_cast<const ViewOpener*>(description.opener.target());
    for (const auto& [label, record] : views_) {
      if (opener && record == opener->record) opener_view = record->view.get();
    }
    if (!opener_view) return std::unexpected(std::string("the opening webview is gone"));
  }
  if (find_view(description.webview.label)) {
    return std::unexpected(cat("a webview labelled ", description.webview.label, " exists"));
  }
  const bool visible = description.window.visible;
  WindowBuilder window_builder = description.window;
  window_builder.visible = false;
  auto window = make_window(window_builder);
  window->single_view = true;
  const WebviewUrl url = description.webview.url;
  auto made = make_view(window->label, std::move(description.webview), opener_view);
  if (!made) {
    window->closing = true;
    gtk_widget_destroy(GTK_WIDGET(window->window.get()));
    return std::unexpected(made.error());
  }
  GtkWidget* widget = GTK_WIDGET((*made)->view.get());
  view_container_add_filling(window->container, widget);
  gtk_widget_show(widget);
  if (opener_view) {
    // The engine loads the requested page itself and says when the window
    // may appear ("ready-to-show"), with the geometry the page asked for.
    window->show_when_ready = visible;
  } else {
    start_first_load(**made, url);
    if (visible) gtk_widget_show(GTK_WIDGET(window->window.get()));
  }
  return {};
}

GtkWidget* GtkPlatform::on_create(ViewRecord& opener, WebKitNavigationAction* action) {
  if (!opener.on_new_window) return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // window.open() without a URL opens an empty page.
  auto parsed = url::parse(uri && *uri ? uri : "about:blank");
  if (!parsed) return nullptr;
  auto opener_record = find_view(opener.label);
  if (!opener_record) return nullptr;
  // The requested geometry is known only after the window is handed back
  // (see watch_requested_geometry).
  NewWindowFeatures features;
  features.opener = OpenerHandle(std::make_shared<ViewOpener>(opener_record));
  features.user_gesture = webkit_navigation_action_is_user_gesture(action) ? UserGesture::Yes : UserGesture::No;
  BackendNewWindowHandler handler = opener.on_new_window;
  const NewWindowAnswer answer = handler(std::move(*parsed), std::move(features));
  if (answer.kind != NewWindowResponse::Kind::Create || !answer.window_label) return nullptr;
  const std::string& window_label = *answer.window_label;
  for (const auto& [label, record] : views_) {
    if (record->window_label != window_label) continue;
    if (record->opener == opener_record->view.get()) {
      if (auto window = find_window(window_label)) watch_requested_geometry(record->view.get(), window);
      return GTK_WIDGET(record->view.get());
    }
  }
  // Handing the engine an unrelated view would abort the process.
  base::print_stderr_line(cat("[desktop][window] window ", window_label, " was not built for this request; denied"));
  return nullptr;
}

namespace {

// The geometry a popup's features asked for. The engine writes the features
// into the new view's window properties right after "create" has returned
// the view, changing only what the page gave (from 0,0 0x0); later it
// overwrites them with its own guess of the window's frame (0,0 and the
// opener's or a made-up size when nothing was asked for), so the final
// properties cannot tell a request from that guess. Hence the first change,
// and only one made before the event loop runs again, is the request.
struct GeometryWatch {
  std::weak_ptr<WindowRecord> window;
  GObjectPtr<WebKitWindowProperties> properties;
  gulong handler = 0;

  void stop() {
    if (handler != 0) g_signal_handler_disconnect(properties.get(), std::exchange(handler, 0));
  }
};

void on_requested_geometry(WebKitWindowProperties* properties, GParamSpec*, gpointer data) {
  guard("window geometry", [&] {
    auto* watch = static_cast<GeometryWatch*>(data);
    watch->stop();
    auto window = watch->window.lock();
    if (!window) return;
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(properties, &geometry);
    if (geometry.width > 0 || geometry.height > 0) {
      // A size given in one direction keeps the default in the other.
      window->requested_size = LogicalSize{static_cast<double>(geometry.width > 0 ? geometry.width : kDefaultWidth),
                                           static_cast<double>(geometry.height > 0 ? geometry.height : kDefaultHeight)};
    }
    // 0,0 cannot be told from no position at all.
    if (geometry.x != 0 || geometry.y != 0) {
      window->requested_position = LogicalPosition{static_cast<double>(geometry.x), static_cast<double>(geometry.y)};
    }
  });
}

}  // namespace

void GtkPlatform::watch_requested_geometry(WebKitWebView* view, const std::shared_ptr<WindowRecord>& window) {
  auto* watch = new GeometryWatch{window, retain(webkit_web_view_get_window_properties(view)), 0};
  watch->handler =
      g_signal_connect(watch->properties.get(), "notify::geometry", G_CALLBACK(on_requested_geometry), watch);
  // Ahead of any message from the web process, which the engine handles at
  // a lower priority.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<GeometryWatch*>(data)->stop();
        return G_SOURCE_REMOVE;
      },
      watch, [](gpointer data) { delete static_cast<GeometryWatch*>(data); });
}

void GtkPlatform::on_ready_to_show(WebKitWebView* view) {
  auto record = view_by_widget(view);
  if (!record) return;
  auto window = find_window(record->window_label);
  if (!window || window->closing) return;
  if (const auto size = window->requested_size) {
    const int width = static_cast<int>(size->width);
    const int height = static_cast<int>(size->height);
    gtk_window_set_default_size(window->window.get(), width, height);
    gtk_window_resize(window->window.get(), width, height);
  }
  if (const auto position = window->requested_position) {
    gtk_window_move(window->window.get(), static_cast<int>(position->x), static_cast<int>(position->y));
  }
  if (window->show_when_ready) {
    window->show_when_ready = false;
    gtk_widget_show(GTK_WIDGET(window->window.get()));
  }
}

bool GtkPlatform::has_webview(std::string_view label) const { return find_view(label) != nullptr; }

std::optional<std::string> GtkPlatform::webview_window(std::string_view label) const {
  auto record = find_view(label);
  if (!record) return std::nullopt;
  return record->window_label;
}

std::vector<std::string> GtkPlatform::webview_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, record] : views_) labels.push_back(label);
  return labels;
}

Status GtkPlatform::evaluate_script(std::string_view label, std::string_view script) {
  auto record = view_or_error(label);
  if (!record) return std::unexpected(record.error());
  compat::evaluate_script((*record)->view.get(), script.data(), static_cast<gssize>(script.size()), nullptr);
  return {};
}

Status GtkPlatform::navigate_webview(std::string_view label, std::string_view url) {
  auto record = view_or_error(label);
  if (!record) return std::unexpected(record.error());
  webkit_web_view_load_uri((*record)->view.get(), std::string(url).c_str());
  return {};
}

Status GtkPlatform::set_webview_bounds(std::string_view label, LogicalPosition position, LogicalSize size) {
  auto record = view_or_error(label);
  if (!record) return std::unexpected(record.error());
  auto window = find_window((*record)->window_label);
  if (!window) return std::unexpected(no_window_text((*record)->window_label));
  view_container_set_bounds(window->container, GTK_WIDGET((*record)->view.get()),
                            ChildBounds{position.x, position.y, size.width, size.height});
  return {};
}

Result<std::string> GtkPlatform::webview_url(std::string_view label) {
  auto record = view_or_error(label);
  if (!record) return std::unexpected(record.error());
  const char* uri = webkit_web_view_get_uri((*record)->view.get());
  return std::string(uri ? uri : "");
}

void GtkPlatform::ask_to_leave_page(std::string_view label, std::function<void(bool)> done) {
  auto record = find_view(label);
  if (!record) {
    done(true);
    return;
  }
  // One question at a time: an older one is answered "stays".
  if (auto older = std::exchange(record->leave_question, std::move(done))) older(false);
  // The engine runs the page's before-unload handlers; when the page may be
  // left it emits "close" (on_view_close answers), and when a handler wants
  // to stay the user is asked first (on_before_unload_dialog). The page
  // itself stays loaded either way.
  webkit_web_view_try_close(record->view.get());
}

bool GtkPlatform::on_before_unload_dialog(ViewRecord& record, WebKitScriptDialog* dialog) {
  if (!record.leave_question) return false;  // an ordinary navigation: the engine's own dialog
  GtkWindow* parent = nullptr;
  if (auto window = find_window(record.window_label)) parent = window->window.get();
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", "Leave this page?");
  gtk_window_set_title(GTK_WINDOW(box), "Leave this page?");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(box), "%s",
      "A new version of the program is installed. This page asks you to stay: what you entered may be lost when "
      "it closes. Stay, and the new version starts the next time you start the program.");
  gtk_dialog_add_buttons(GTK_DIALOG(box), "_Stay on this page", GTK_RESPONSE_CANCEL, "_Leave and start it now",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  // The engine waits for the dialog's answer; the view is found again by its
  // label when the user answers (it may be gone by then).
  struct Pending {
    GtkPlatform* self;
    std::string label;
    WebKitScriptDialog* dialog;
  };
  auto* pending = new Pending{this, record.label, webkit_script_dialog_ref(dialog)};
  g_signal_connect_data(
      box, "response",
      G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        const bool leave = response == GTK_RESPONSE_ACCEPT;
        guard("before-unload answer", [&] {
          webkit_script_dialog_confirm_set_confirmed(p->dialog, leave ? TRUE : FALSE);
          webkit_script_dialog_close(p->dialog);
          // Leaving: the engine now emits "close", which answers.
          if (leave) return;
          if (auto record = p->self->find_view(p->label)) {
            if (auto done = std::exchange(record->leave_question, nullptr)) done(false);
          }
        });
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      pending,
      [](gpointer data, GClosure*) {
        auto* p = static_cast<Pending*>(data);
        webkit_script_dialog_unref(p->dialog);
        delete p;
      },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(box);
  return true;
}

}  // namespace bv::shell::gtk
