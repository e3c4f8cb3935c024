// Webviews: creation, first pages, navigation and new-window hooks and
// downloads (the bridge's native side is in gtk_bridge.cpp).
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "shell/text.hpp"
#include "manifest/calling_page.hpp"
#include "shell/app.hpp"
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

std::string no_webview(std::string_view label) { return cat("webview not found: ", label); }
std::string no_window_text(std::string_view label) { return cat("window not found: ", label); }

std::string local_page_uri(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return cat(config::local_scheme, "://", config::local_host, "/", path);
}

// --- view signals ----------------------------------------------------------------------

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// The engine decides each navigation, of any frame and each of its redirects
// included, before its request is made; the web-process extension's possible
// document requests are matched against these (see answer_navigation_question).
constexpr std::size_t kDecidedNavigationsKept = 16;

void note_decided_navigation(ViewRecord& record, WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return;
  if (record.decided_navigations.size() == kDecidedNavigationsKept) record.decided_navigations.pop_front();
  record.decided_navigations.emplace_back(without_fragment(uri));
}

// Takes the oldest decided navigation to `uri`, if there is one.
bool take_decided_navigation(ViewRecord& record, std::string_view uri) {
  auto& decided = record.decided_navigations;
  for (auto it = decided.begin(); it != decided.end(); ++it) {
    if (*it != without_fragment(uri)) continue;
    decided.erase(it);
    return true;
  }
  return false;
}

// Navigation policy applies to the top-level document only. The engine's
// navigation decisions here do not say which frame navigates, so every one of
// them goes on, and the handler is asked:
// - before the request is sent, by our web-process extension, which knows
//   the main frame's document requests (navigation_extension.cpp); a refused
//   navigation is then cancelled before anything, a form post included,
//   leaves the process;
// - otherwise (no extension) at the main frame's response, which is then
//   ignored when refused.
// Frames inside the page never reach the handler.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Only this decision knows whether the user's click or key press started
    // the navigation; it comes before the request is sent, so the handler,
    // asked then, learns it from here.
    guard("decide-policy", [&] {
      auto record = self_of(data)->view_by_widget(view);
      if (!record) return;
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      note_decided_navigation(*record, request);
      const char* uri = webkit_uri_request_get_uri(request);
      record->gesture_uri = uri && webkit_navigation_action_is_user_gesture(action) ? uri : "";
    });
    webkit_policy_decision_use(decision);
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
    if (uri && !record->approved_main_url.empty() && record->approved_main_url == uri) {
      record->approved_main_url.clear();
      return true;
    }
    const bool allowed = self_of(data)->decide_main_frame_navigation(*record, uri);
    record->approved_main_url.clear();
    return allowed;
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
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    if (auto record = self_of(data)->view_by_widget(view)) self_of(data)->tell_view_identity(*record);
  });
}

// A refused top-level navigation ends as a failed load of our marker
// address: no error page, the page shown stays.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
  return uri && g_str_has_prefix(uri, kRefusedNavigationUri) ? TRUE : FALSE;
}

void on_view_close(WebKitWebView* view, gpointer data) {
  guard("close", [&] {
    auto* self = self_of(data);
    auto record = self->view_by_widget(view);
    if (!record) return;
    // Only a window that holds just this view closes with its page.
    auto window = self->find_window(record->window_label);
    if (window && window->single_view) (void)self->close_window(window->label);
  });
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

bool GtkPlatform::answer_navigation_question(std::uint64_t page_id, DocumentRequest kind, const std::string& uri) {
  auto record = view_by_page_id(page_id);
  // A page we do not know has nothing to decide.
  if (!record) return true;
  const bool decided = take_decided_navigation(*record, uri);
  // An unmarked request no navigation was decided for is a subresource of
  // the URL the page reports as its own, never asked about (or a repeat the
  // engine did not decide again, such as a redirect to the URL just asked).
  if (kind == DocumentRequest::Possible && !decided) return true;
  return decide_main_frame_navigation(*record, uri.c_str());
}

bool GtkPlatform::decide_main_frame_navigation(ViewRecord& record, const char* uri) {
  record.approved_main_url.clear();
  if (record.skip_first_navigation) {
    // The first page, which the application chose itself.
    record.skip_first_navigation = false;
    record.approved_main_url = uri ? uri : "";
    return true;
  }
  auto parsed = url::parse(uri ? uri : "");
  if (!parsed) return false;
  // One gesture answers one navigation.
  const UserGesture gesture =
      !record.gesture_uri.empty() && record.gesture_uri == uri ? UserGesture::Yes : UserGesture::No;
  record.gesture_uri.clear();
  NavigationHandler handler = record.on_navigation;
  const bool allowed = handler ? handler(*parsed, gesture) : true;
  if (allowed) record.approved_main_url = uri;
  return allowed;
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

Result<std::shared_ptr<ViewRecord>> GtkPlatform::make_view(const std::string& window_label, WebviewBuilder builder,
                                                           WebKitWebView* related_to) {
  if (builder.label.empty()) return std::unexpected(std::string("a webview needs a label"));
  if (find_view(builder.label)) return std::unexpected(cat("a webview labelled ", builder.label, " exists"));
  auto record = std::make_shared<ViewRecord>();
  record->label = builder.label;
  record->window_label = window_label;
  record->on_navigation = std::move(builder.on_navigation);
  record->on_new_window = std::move(builder.on_new_window);
  record->on_download = std::move(builder.on_download);
  record->opener = related_to;

  set_up_bridge(*record, builder.init_scripts);
  WebKitUserContentManager* manager = record->content_manager.get();

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // A page may open a window after an await (no gesture left) when the
  // application decides about new windows itself.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(),
                                                                record->on_new_window ? TRUE : FALSE);
  if (builder.simple_page || software_gl_) {
    // No GPU compositor: with software GL it costs memory and time for
    // nothing; elsewhere the engine's default stays for pages of the web.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (builder.simple_page) {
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
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  views_[record->label] = record;
  return record;
}

void GtkPlatform::start_first_load(ViewRecord& record, const WebviewUrl& url) {
  const std::string uri = url.kind == WebviewUrl::Kind::Local ? local_page_uri(url.value) : url.value;
  record.skip_first_navigation = true;
  webkit_web_view_load_uri(record.view.get(), uri.c_str());
}

Status GtkPlatform::add_child_webview(std::string_view window_label, WebviewBuilder builder,
                                      LogicalPosition position, LogicalSize size) {
  auto window = find_window(window_label);
  if (!window || window->closing) return std::unexpected(no_window_text(window_label));
  const WebviewUrl url = builder.url;
  auto made = make_view(window->label, std::move(builder), nullptr);
  if (!made) return std::unexpected(made.error());
  auto& record = *made;
  GtkWidget* widget = GTK_WIDGET(record->view.get());
  view_container_add(window->container, widget, ChildBounds{position.x, position.y, size.width, size.height});
  gtk_widget_show(widget);
  start_first_load(*record, url);
  return {};
}

Status GtkPlatform::create_webview_window(WebviewWindowBuilder builder) {
  if (find_window(builder.window.label)) {
    return std::unexpected(cat("a window labelled ", builder.window.label, " exists"));
  }
  WebKitWebView* opener_view = nullptr;
  if (builder.opener) {
    // Only our own view records are handed out as openers.
    auto* opener = static_cast<ViewRecord*>(builder.opener.get());
    for (const auto& [label, record] : views_) {
      if (record.get() == opener) opener_view = record->view.get();
    }
    if (!opener_view) return std::unexpected(std::string("the opening webview is gone"));
  }
  if (find_view(builder.webview.label)) {
    return std::unexpected(cat("a webview labelled ", builder.webview.label, " exists"));
  }
  const bool visible = builder.window.visible;
  WindowBuilder window_builder = builder.window;
  window_builder.visible = false;
  auto window = make_window(window_builder);
  window->single_view = true;
  const WebviewUrl url = builder.webview.url;
  auto made = make_view(window->label, std::move(builder.webview), opener_view);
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
  features.opener = std::static_pointer_cast<void>(opener_record);
  features.user_gesture = webkit_navigation_action_is_user_gesture(action) ? UserGesture::Yes : UserGesture::No;
  NewWindowHandler handler = opener.on_new_window;
  NewWindowResponse response = handler(std::move(*parsed), std::move(features));
  if (response.kind != NewWindowResponse::Kind::Create || !response.window) return nullptr;
  const std::string& window_label = response.window->label();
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

// --- downloads -----------------------------------------------------------------------------

namespace {

// One download of a webview. The handler is the view's own, kept here so
// that a download outlives its view: a child window closed while its
// download runs still has the download end through the handler.
struct DownloadState {
  GtkPlatform* platform = nullptr;
  std::string view_label;
  DownloadHandler handler;
  std::string url;
  bool staged = false;  // a destination was decided
  bool ended = false;
};

// The handle of the view a download came from, even when that view is gone.
Webview webview_handle(GtkPlatform& platform, const std::string& label) {
  return Webview(platform.host().core(), label);
}

void deliver_finished(DownloadState& state, WebKitDownload* download, bool success) {
  if (state.ended) return;
  state.ended = true;
  download_event::Finished finished;
  finished.url = state.url;
  finished.success = success;
  // A failed download names its staged file too, so that the failure is
  // matched to its own request and not to another download of the URL.
  if (state.staged) {
    const std::string path = compat::destination_path(webkit_download_get_destination(download));
    if (!path.empty()) finished.path = std::filesystem::path(path);
  }
  DownloadEvent event = finished;
  state.handler(webview_handle(*state.platform, state.view_label), event);
}

// The destination the engine proposes: its download folder and the name it
// suggests. Without a usable name the path ends in a separator and so has no
// file-name part, and the handler takes the name from the URL.
std::filesystem::path proposed_destination(const gchar* suggested) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) folder = g_get_home_dir();
  std::filesystem::path destination = std::filesystem::path(folder) / "";
  const std::string name = std::filesystem::path(suggested ? suggested : "").filename().string();
  if (!name.empty() && name != "." && name != "..") destination /= name;
  return destination;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const bool keep = guard_value("decide-destination", false, [&] {
    download_event::Requested requested{state->url, proposed_destination(suggested)};
    DownloadEvent event = requested;
    if (!state->handler(webview_handle(*state->platform, state->view_label), event)) return false;
    const auto& decided = std::get<download_event::Requested>(event);
    if (!decided.destination.is_absolute()) return false;
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, decided.destination.c_str());
    state->staged = true;
    return true;
  });
  if (!keep) {
    // Refused downloads end here without a Finished event.
    state->ended = true;
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
  guard("download failed", [&] { deliver_finished(*static_cast<DownloadState*>(data), download, false); });
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  guard("download finished", [&] { deliver_finished(*static_cast<DownloadState*>(data), download, true); });
}

}  // namespace

void GtkPlatform::on_download_started(WebKitDownload* download) {
  WebKitWebView* origin = webkit_download_get_web_view(download);
  auto record = origin ? view_by_widget(origin) : nullptr;
  if (!record || !record->on_download) return;  // the engine's default place
  auto* state = new DownloadState{this, record->label, record->on_download, {}, false, false};
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(request);
    state->url = uri ? uri : "";
  }
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), state,
                        [](gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); },
                        static_cast<GConnectFlags>(0));
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

}  // namespace bv::shell::gtk
