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
#include <utility>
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

// What the application knows of a main frame's load, from the engine's load
// events, and what it answered about the load's requests.
struct MainFrameLoad {
  bool under_way = false;  // started, and not yet committed, failed or finished
  bool redirected = false;
  bool first_request_allowed = false;
  // This load's answers by URL: a question asked again gets the same one.
  std::map<std::string, bool, std::less<>> answers;
};

// A question of the extension that waits for its fence. One dropped unanswered
// (its view is gone) refuses its request.
struct PendingNavigationQuestion {
  NavigationQuestion question;
  NavigationGate::Answer answer;
  PendingNavigationQuestion(NavigationQuestion q, NavigationGate::Answer a)
      : question(std::move(q)), answer(std::move(a)) {}
  PendingNavigationQuestion(const PendingNavigationQuestion&) = delete;
  PendingNavigationQuestion& operator=(const PendingNavigationQuestion&) = delete;
  ~PendingNavigationQuestion() {
    if (answer) answer(false);
  }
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
  NavigationCheck may_load_in_place;
  BackendNewWindowHandler on_new_window;
  BackendDownloadHandler on_download;
  // The first page, which we load ourselves, does not pass the navigation handler.
  bool skip_first_navigation = false;
  // The main frame's load now under way, if any (navigation_decisions.cpp).
  MainFrameLoad main_load;
  // The extension's latest fence that reached this view from each web
  // process (by its token), and the questions that wait for a later one.
  std::map<std::string, std::uint64_t, std::less<>> fences;
  std::vector<std::unique_ptr<PendingNavigationQuestion>> waiting_questions;
  // The URLs whose latest navigation decision came with the user's gesture,
  // oldest first; each answers one question about its URL.
  std::deque<std::string> gesture_uris;
  // The view this one was created as related to (popups), if any.
  WebKitWebView* opener = nullptr;
  // The open question whether the page may be left (ask_to_leave_page).
  std::function<void(bool)> leave_question;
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
  Status create_webview_window(WebviewWindowDescription description) override;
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

  Status add_child_webview(std::string_view window_label, WebviewDescription webview, LogicalPosition position,
                           LogicalSize size) override;
  [[nodiscard]] bool has_webview(std::string_view label) const override;
  [[nodiscard]] std::optional<std::string> webview_window(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> webview_labels() const override;
  Status evaluate_script(std::string_view label, std::string_view script) override;
  Status navigate_webview(std::string_view label, std::string_view url) override;
  Status set_webview_bounds(std::string_view label, LogicalPosition position, LogicalSize size) override;
  Result<std::string> webview_url(std::string_view label) override;
  void ask_to_leave_page(std::string_view label, std::function<void(bool)> done) override;
  // The page asks, in its before-unload handler, to stay: while we ask
  // whether it may be left, the user decides. True when handled here.
  bool on_before_unload_dialog(ViewRecord& record, WebKitScriptDialog* dialog);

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
  // The session ends (SIGTERM at logout or shutdown, SIGHUP from a lost
  // terminal): every window closes as if the user had closed it.
  void close_all_windows();
  void report_window_geometry(WindowRecord& record);
  void emit_window_event(const std::string& label, const WindowEvent& event);
  void tell_view_identity(ViewRecord& record);
  // Navigation decisions (navigation_decisions.cpp).
  // Whether the top-level document of a view may load `uri`.
  bool decide_main_frame_navigation(ViewRecord& record, const char* uri);
  // The policy's answer for a request that is not placed in a navigation
  // start: no hand-off, no output.
  bool may_load_unplaced(const ViewRecord* record, const std::string& uri) const;
  // The answer to the web-process extension's question about a request.
  void answer_navigation_question(NavigationQuestion question, NavigationGate::Answer answer);
  void note_navigation_decision(ViewRecord& record, WebKitNavigationAction* action);
  void note_main_frame_load(ViewRecord& record, WebKitLoadEvent event);
  void note_main_frame_load_failed(ViewRecord& record);
  void note_navigation_fence(ViewRecord& record, std::string_view process, std::uint64_t fence);
  void note_web_process_gone(ViewRecord& record);
  // Whether the main frame may show the response it received for `uri`.
  bool decide_main_frame_response(ViewRecord& record, const char* uri);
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
  Result<std::shared_ptr<ViewRecord>> make_view(const std::string& window_label, WebviewDescription description,
                                                WebKitWebView* related_to);
  void start_first_load(ViewRecord& record, const WebviewUrl& url);
  void register_local_scheme();
  void start_navigation_gate();
  void watch_end_signals();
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
  // Whether every web process asks about top-level navigations before their
  // requests (the extension is there and its socket listens). Without it no
  // page from outside is shown at all, rather than shown unchecked.
  bool navigation_gated_ = false;
  std::filesystem::path web_extension_folder_;

 public:
  [[nodiscard]] bool navigation_gated() const { return navigation_gated_; }
  // A web process is about to start: it loads the extension from its folder.
  void on_web_process_starting();

 private:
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
