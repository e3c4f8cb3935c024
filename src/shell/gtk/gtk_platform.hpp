#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the shell.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk/bridge_world.hpp"
#include "shell/gtk/compat.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/js_string_slices.hpp"
#include "shell/gtk/navigation_gate.hpp"
#include "shell/bridge_message.hpp"
#include "shell/platform.hpp"

namespace bv::shell::gtk {

// The inner size of a window for which nothing else is given.
inline constexpr int kDefaultWidth = 800;
inline constexpr int kDefaultHeight = 600;

struct WindowRecord {
  std::string label;
  GObjectPtr<GtkWindow> window;
  GtkWidget* container = nullptr;  // owned by the window
  std::optional<PhysicalSize> last_size;
  std::optional<PhysicalPosition> last_position;
  int last_scale = 0;
  bool maximized = false;
  bool minimized = false;
  bool closing = false;
  // A window built around one webview that fills it (its page may close it).
  bool single_view = false;
  // Popup windows wait for the engine's "ready-to-show" before they appear.
  bool show_when_ready = false;
  // What the page's window.open features asked for (popup windows).
  std::optional<LogicalSize> requested_size;
  std::optional<LogicalPosition> requested_position;
};

struct ViewRecord {
  std::string label;
  std::string window_label;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content_manager;
  // The content manager this view's bridge messages arrive at: its own, or
  // for a popup its opener's.
  GObjectPtr<WebKitUserContentManager> message_manager;
  // The identity the bridge relay of this view's documents reports.
  std::string token;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
  // The first page, which we load ourselves, does not pass the navigation handler.
  bool skip_first_navigation = false;
  // The last top-level URL the handler let load, asked before its request was
  // sent; its response is then not asked about again.
  std::string approved_main_url;
  // The URLs (without fragment) of the latest navigations the engine decided
  // for this view, any frame's, oldest first; each one answers at most one
  // possible document request of the web-process extension.
  std::deque<std::string> decided_navigations;
  // The view this one was created as related to (popups), if any.
  WebKitWebView* opener = nullptr;
  // The URI of the last navigation decision that came with the user's
  // gesture; the navigation handler, asked later about that URI, is told so.
  std::string gesture_uri;
};

class GtkPlatform final : public Platform {
 public:
  // `software_gl`: the machine has only software GL; `own_variables`: the
  // environment variables the program set for itself, which programs it
  // starts for the user do not inherit.
  explicit GtkPlatform(bool software_gl = false, std::vector<std::string> own_variables = {});
  ~GtkPlatform() override;

  Status init(PlatformHost& host) override;
  int run(std::function<void()> on_ready) override;
  void quit(int code) override;
  void post(std::function<void()> work) override;
  [[nodiscard]] bool on_loop_thread() const override;
  [[nodiscard]] std::optional<std::uint32_t> desktop_icon_size() const override;

  Status create_window(const WindowBuilder& builder) override;
  Status create_webview_window(WebviewWindowBuilder builder) override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> window_labels() const override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  Status maximize_window(std::string_view label) override;
  Status unmaximize_window(std::string_view label) override;
  Status minimize_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Result<bool> is_window_maximized(std::string_view label) override;
  Result<bool> is_window_minimized(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Result<PhysicalSize> window_inner_size(std::string_view label) override;
  Result<PhysicalPosition> window_outer_position(std::string_view label) override;
  Result<double> window_scale_factor(std::string_view label) override;
  Result<std::vector<Monitor>> available_monitors(std::string_view label) override;
  Status set_window_size(std::string_view label, PhysicalSize size) override;
  Status set_window_position(std::string_view label, PhysicalPosition position) override;
  Status set_window_title(std::string_view label, std::string_view title) override;
  Status start_dragging(std::string_view label) override;
  void set_activation_token(std::optional<std::string> token) override;

  Status add_child_webview(std::string_view window_label, WebviewBuilder builder, LogicalPosition position,
                           LogicalSize size) override;
  [[nodiscard]] bool has_webview(std::string_view label) const override;
  [[nodiscard]] std::optional<std::string> webview_window(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> webview_labels() const override;
  Status evaluate_script(std::string_view label, std::string_view script) override;
  Status navigate_webview(std::string_view label, std::string_view url) override;
  Status set_webview_bounds(std::string_view label, LogicalPosition position, LogicalSize size) override;
  Result<std::string> webview_url(std::string_view label) override;

  void show_save_dialog(std::string file_name,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  Status open_with_system_handler(std::string_view url) override;
  Result<std::filesystem::path> app_roaming_data_dir(std::string_view identifier) override;
  Result<std::filesystem::path> app_local_data_dir(std::string_view identifier) override;

  // --- used by the signal handlers (event-loop thread) ---
  PlatformHost& host() { return *host_; }
  std::shared_ptr<WindowRecord> window_by_widget(GtkWindow* window) const;
  std::shared_ptr<ViewRecord> view_by_widget(WebKitWebView* view) const;
  std::shared_ptr<ViewRecord> view_by_token(std::string_view token) const;
  std::shared_ptr<WindowRecord> find_window(std::string_view label) const;
  std::shared_ptr<ViewRecord> find_view(std::string_view label) const;
  void window_destroyed(GtkWindow* window);
  void report_window_geometry(WindowRecord& record);
  void emit_window_event(const std::string& label, const WindowEvent& event);
  void tell_view_identity(ViewRecord& record);
  // Whether the top-level document of a view may load `uri`.
  bool decide_main_frame_navigation(ViewRecord& record, const char* uri);
  // The answer to the web-process extension's question about a request.
  bool answer_navigation_question(std::uint64_t page_id, DocumentRequest kind, const std::string& uri);
  std::shared_ptr<ViewRecord> view_by_page_id(std::uint64_t page_id) const;
  void set_up_bridge(ViewRecord& record, const std::vector<std::string>& init_scripts);
  std::shared_ptr<ViewRecord> view_of_message(WebKitUserContentManager* manager, const BridgeMessage& message) const;
  void on_bridge_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply);
  GtkWidget* on_create(ViewRecord& opener, WebKitNavigationAction* action);
  void watch_requested_geometry(WebKitWebView* view, const std::shared_ptr<WindowRecord>& window);
  void on_ready_to_show(WebKitWebView* view);
  void on_download_started(WebKitDownload* download);

 private:
  Result<std::shared_ptr<WindowRecord>> window_or_error(std::string_view label) const;
  Result<std::shared_ptr<ViewRecord>> view_or_error(std::string_view label) const;
  std::shared_ptr<WindowRecord> make_window(const WindowBuilder& builder);
  Result<std::shared_ptr<ViewRecord>> make_view(const std::string& window_label, WebviewBuilder builder,
                                                WebKitWebView* related_to);
  void start_first_load(ViewRecord& record, const WebviewUrl& url);
  void register_local_scheme();
  void start_navigation_gate();
  void drain_posted();

  PlatformHost* host_ = nullptr;
  std::thread::id loop_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};

  GObjectPtr<WebKitWebContext> web_context_;
  // Only software GL here: webviews draw without GPU compositing.
  bool software_gl_ = false;
  std::vector<std::string> own_variables_;
  NavigationGate navigation_gate_;
  std::optional<std::string> activation_token_;
  std::string relay_script_;
  JsStringReader string_reader_;
  std::string page_script_;

  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<ViewRecord>, std::less<>> views_;

  // Work posted to the loop and not yet run; dropped unrun when the loop ends.
  std::mutex posted_mutex_;
  std::set<guint> posted_;
  bool loop_finished_ = false;
};

}  // namespace bv::shell::gtk
