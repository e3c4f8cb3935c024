#pragma once
// A fake platform backend for logic tests: windows and webviews live in
// memory, every state-changing call is logged, and the test plays the
// desktop (window events, navigations, new-window requests, downloads,
// page invokes, save dialogs). Link bv_fake_shell and a build-config
// variant (bv_config_prod).
//
// Usage:
//   bv::testing::FakeShell shell;                  // context from the manifest
//   shell.builder().manage(app::WindowStateStore{});
//   shell.builder().invoke_handler(bridge::handle_command);
//   shell::AppHandle app = shell.build();          // facilities initialised
//   FakePlatform& fake = shell.platform();
//
//   // Either run the real setup step through the App ...
//   shell.run(on_run_event, [&](FakePlatform& p) { /* the loop is "running" */ });
//   // ... or call program code directly with `app` on the test thread,
//   // which counts as the event-loop thread.
//   ASSERT_TRUE(app.build_window(shell::WindowBuilder("main")).has_value());
//   fake.window("main")->maximized = true;          // set state the code reads
//   fake.fail("set_window_size", "size refused");   // inject a failure
//   EXPECT_TRUE(fake.called("evaluate content window.history.back()"));
//
//   // Events from the "desktop" and the "page":
//   bool go_on = fake.fire_navigation("content", "https://example.org/");
//   auto answer = fake.invoke("titlebar", "nav_back");   // admission included
//   EXPECT_EQ(answer.error, "Command nav_back not allowed by ACL");
//
//   // A save dialog that a worker task opened:
//   auto pending = fake.start_invoke("content", "save_blob_download", args);
//   ASSERT_TRUE(fake.wait_for_save_dialog());
//   fake.answer_save_dialog(dir / "a.pdf");         // or std::nullopt: cancelled
//   auto result = fake.wait(pending);
//
// Threads: the thread that created the fake is the event-loop thread (see
// set_on_loop_thread). Work posted to the loop is queued until drain(),
// pump_until() or one of the waiting helpers runs it on the calling thread
// (see set_post_mode). Calls from worker threads that the shell marshals to
// the loop therefore complete only while the test thread pumps.
//
// Log lines (state-changing calls only; queries are not logged):
//   create_window {label}                 create_webview_window {label} {url}
//   show_window {label}   hide_window {label}   focus_window {label}
//   close_window {label}  maximize_window {label}  unmaximize_window {label}
//   minimize_window {label}  unminimize_window {label}  start_dragging {label}
//   set_window_size {label} {w}x{h}       set_window_position {label} {x},{y}
//   set_window_title {label} {title}       set_activation_token {token, or "none"}
//   add_child_webview {window} {label} {x},{y} {w}x{h} {url}
//   evaluate {label} {script}              navigate {label} {url}
//   set_webview_bounds {label} {x},{y} {w}x{h}
//   show_save_dialog {file_name}           open_with_system_handler {url}
//   quit {code}
// Logical numbers are printed with the shortest form ("0,40 1280x800",
// "12.5x3"). A failed call (injected failure or missing label) is logged too,
// with " -> error: {text}" appended.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/calling_page.hpp"
#include "manifest/context.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"

namespace bv::testing {

struct FakeWindow {
  shell::WindowBuilder builder{""};  // as built
  bool holds_one_webview = false;    // built by create_webview_window
  std::string title;
  shell::PhysicalSize inner_size{800, 600};
  shell::PhysicalPosition outer_position{};
  double scale_factor = 1.0;
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool focused = false;
};

struct FakeWebview {
  shell::WebviewDescription builder;  // as built: the (wrapped) handlers and init scripts
  std::string window;                                     // label of the holding window
  std::string url;                                        // first page, then the last navigation
  shell::LogicalPosition position{};
  shell::LogicalSize size{};
  std::vector<std::string> evaluated_scripts;
  shell::OpenerHandle opener;    // set for a webview window built from a new-window request
  bool stays = false;            // the page's answer when asked to be left
  int asked_to_leave = 0;
};

// The page's view of an invoke answer.
struct InvokeAnswer {
  bool ok = false;
  nlohmann::json value;  // the resolved value when ok
  std::string error;     // the rejection text when not ok
};

struct SaveDialogRequest {
  std::string file_name;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

class FakePlatform : public shell::Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // --- configuration ----------------------------------------------------------
  enum class PostMode {
    Queue,      // post() queues; drain()/pump_until() run the queue (default)
    Immediate,  // post() runs the work at once on the posting thread
  };
  void set_post_mode(PostMode mode);
  // Forces the answer of on_loop_thread(); none: "is it the creating thread".
  void set_on_loop_thread(std::optional<bool> value);
  // Monitors reported by available_monitors (default: one 1920x1080 at 0,0, scale 1).
  void set_monitors(std::vector<shell::Monitor> monitors);
  // Scale factor given to windows created from now on (default 1).
  void set_default_scale_factor(double factor);
  // Every later call of `operation` (the first word of its log line, or a
  // query's name: "is_window_maximized", "window_inner_size",
  // "window_outer_position", "window_scale_factor", "available_monitors",
  // "webview_url", "app_roaming_data_dir", "app_local_data_dir", "init") fails
  // with `error`, for every label or for `label` only.
  void fail(std::string operation, std::string error);
  void fail(std::string operation, std::string label, std::string error);
  void clear_failure(const std::string& operation);
  void clear_failures();
  // Folders answered for the per-user directories (default: a fresh
  // folder under the system temporary folder joined with the identifier).
  void set_data_dirs(std::filesystem::path roaming, std::filesystem::path local);

  // --- state ------------------------------------------------------------------
  // Live records, none when absent. Change them from the test thread while no
  // worker touches the platform.
  [[nodiscard]] FakeWindow* window(std::string_view label);
  [[nodiscard]] FakeWebview* webview(std::string_view label);

  // --- the event loop ---------------------------------------------------------
  // Runs queued work on the calling thread until the queue is empty (work
  // queued meanwhile included). Returns how many items ran.
  std::size_t drain();
  // Drains repeatedly until `done` is true; false when `limit` passed first.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  [[nodiscard]] bool quit_called() const;
  [[nodiscard]] int quit_code() const;
  [[nodiscard]] bool running() const;

  // --- the log ----------------------------------------------------------------
  [[nodiscard]] std::vector<std::string> calls() const;
  void clear_calls();
  [[nodiscard]] bool called(std::string_view line) const;  // an exact line
  [[nodiscard]] std::size_t count_calls(std::string_view line) const;
  [[nodiscard]] std::vector<std::string> calls_starting_with(std::string_view prefix) const;
  // URLs given to open_with_system_handler, in order.
  [[nodiscard]] std::vector<std::string> opened_urls() const;

  // --- save dialogs -----------------------------------------------------------
  [[nodiscard]] std::size_t pending_save_dialogs() const;
  // The preset file names of every dialog opened so far, in order.
  [[nodiscard]] std::vector<std::string> save_dialog_names() const;
  // Pumps until at least `count` dialogs are pending.
  bool wait_for_save_dialog(std::size_t count = 1);
  // Answers the oldest pending dialog (a path, or none for cancel). The
  // completion runs on a thread of its own, as on the desktop; this call
  // pumps the loop until it has ended. False when no dialog was pending.
  bool answer_save_dialog(std::optional<std::filesystem::path> choice);
  // Destroys every pending completion without running it.
  void drop_save_dialogs();

  // --- events from the desktop --------------------------------------------------
  // Passes a window event to the shell (the window's handler, then the run callback).
  void fire_window_event(std::string_view label, const shell::WindowEvent& event);
  // A close request: CloseRequested first; unless prevented, the window is
  // destroyed. True when it was destroyed.
  bool request_close(std::string_view label);
  // Removes the window and its webviews, delivers Destroyed, and reports the
  // last window gone to the shell when none is left.
  void destroy_window(std::string_view label);
  // A navigation start in `webview`: the navigation handler's answer (true
  // without a handler; false when `url` does not parse). When allowed, the
  // webview's url becomes `url`.
  bool fire_navigation(std::string_view webview, std::string_view url,
                       shell::UserGesture gesture = shell::UserGesture::No);
  // A new-window request of `webview`: the new-window handler's answer
  // (deny without a handler).
  shell::NewWindowAnswer fire_new_window(std::string_view webview, std::string_view url,
                                         shell::NewWindowFeatures features = {});
  // Download events: the handler's answer (true without a handler). The
  // handler may change `destination`. `download` is the shell's number of
  // the download, the same in all its events.
  bool fire_download_requested(std::string_view webview, std::string_view url,
                               std::filesystem::path& destination, std::uint64_t download = 0);
  void fire_download_finished(std::string_view webview, std::string_view url,
                              std::optional<std::filesystem::path> path, bool success, std::uint64_t download = 0);

  // --- invokes from a page ------------------------------------------------------
  // A page in `webview` invokes `command`; the calling window is the webview's
  // window (or `webview` itself when unknown). Without an explicit page the
  // page is classified from the webview's current url: local when it is on
  // the local-page scheme, else remote. Goes through admission and dispatch.
  std::shared_future<InvokeAnswer> start_invoke(std::string_view webview, std::string_view command,
                                                nlohmann::json args = nlohmann::json::object(),
                                                std::optional<manifest::CallingPage> page = std::nullopt,
                                                std::optional<std::vector<std::uint8_t>> raw_body = std::nullopt);
  // start_invoke, then pump until answered (an answer "no answer" with ok
  // false when the limit of pump_until passed).
  InvokeAnswer invoke(std::string_view webview, std::string_view command,
                      nlohmann::json args = nlohmann::json::object(),
                      std::optional<manifest::CallingPage> page = std::nullopt);
  InvokeAnswer wait(const std::shared_future<InvokeAnswer>& pending);
  // Dispatches a prepared Invoke as the backend would (its responder is yours).
  void dispatch(shell::Invoke invoke);

  // The local-page URL of a path ("titlebar.html" -> "{scheme}://{host}/titlebar.html").
  [[nodiscard]] static std::string local_url(std::string_view path);
  [[nodiscard]] shell::PlatformHost* host() const { return host_; }
  // Runs inside run() after on_ready and a drain; the loop ends when it returns.
  void set_run_script(std::function<void(FakePlatform&)> script);

  // --- shell::Platform ------------------------------------------------------------
  shell::Status init(shell::PlatformHost& host) override;
  int run(std::function<void()> on_ready) override;
  void quit(int code) override;
  void post(std::function<void()> work) override;
  [[nodiscard]] bool on_loop_thread() const override;
  shell::Status create_window(const shell::WindowBuilder& builder) override;
  shell::Status create_webview_window(shell::WebviewWindowDescription builder) override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> window_labels() const override;
  shell::Status show_window(std::string_view label) override;
  shell::Status hide_window(std::string_view label) override;
  shell::Status focus_window(std::string_view label) override;
  shell::Status close_window(std::string_view label) override;
  shell::Status maximize_window(std::string_view label) override;
  shell::Status unmaximize_window(std::string_view label) override;
  shell::Status minimize_window(std::string_view label) override;
  shell::Status unminimize_window(std::string_view label) override;
  shell::Result<bool> is_window_maximized(std::string_view label) override;
  shell::Result<bool> is_window_minimized(std::string_view label) override;
  shell::Result<bool> is_window_visible(std::string_view label) override;
  shell::Result<shell::PhysicalSize> window_inner_size(std::string_view label) override;
  shell::Result<shell::PhysicalPosition> window_outer_position(std::string_view label) override;
  shell::Result<double> window_scale_factor(std::string_view label) override;
  shell::Result<std::vector<shell::Monitor>> available_monitors(std::string_view label) override;
  shell::Status set_window_size(std::string_view label, shell::PhysicalSize size) override;
  shell::Status set_window_position(std::string_view label, shell::PhysicalPosition position) override;
  shell::Status set_window_title(std::string_view label, std::string_view title) override;
  shell::Status start_dragging(std::string_view label) override;
  void set_activation_token(std::optional<std::string> token) override;
  shell::Status add_child_webview(std::string_view window_label, shell::WebviewDescription builder,
                                  shell::LogicalPosition position, shell::LogicalSize size) override;
  [[nodiscard]] bool has_webview(std::string_view label) const override;
  [[nodiscard]] std::optional<std::string> webview_window(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> webview_labels() const override;
  shell::Status evaluate_script(std::string_view label, std::string_view script) override;
  shell::Status navigate_webview(std::string_view label, std::string_view url) override;
  shell::Status set_webview_bounds(std::string_view label, shell::LogicalPosition position,
                                   shell::LogicalSize size) override;
  shell::Result<std::string> webview_url(std::string_view label) override;
  void ask_to_leave_page(std::string_view label, std::function<void(bool)> done) override;
  void show_save_dialog(std::string file_name,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  shell::Status open_with_system_handler(std::string_view url) override;
  shell::Result<std::filesystem::path> app_roaming_data_dir(std::string_view identifier) override;
  shell::Result<std::filesystem::path> app_local_data_dir(std::string_view identifier) override;

 private:
  struct Failure {
    std::string label;  // empty: every label
    std::string error;
  };
  [[nodiscard]] std::optional<std::string> failure(std::string_view operation, std::string_view label) const;
  void log(std::string line);
  shell::Status logged(std::string line, std::string_view operation, std::string_view label,
                       const std::function<shell::Status()>& act);
  template <class T>
  shell::Result<T> query(std::string_view operation, std::string_view label,
                         const std::function<T(const FakeWindow&)>& read);

  mutable std::recursive_mutex mutex_;
  shell::PlatformHost* host_ = nullptr;
  std::thread::id loop_thread_;
  std::optional<bool> on_loop_override_;
  PostMode post_mode_ = PostMode::Queue;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::map<std::string, FakeWebview, std::less<>> webviews_;
  std::vector<std::string> window_order_;
  std::vector<std::string> webview_order_;
  std::vector<shell::Monitor> monitors_;
  double default_scale_factor_ = 1.0;
  std::multimap<std::string, Failure, std::less<>> failures_;
  std::vector<std::string> calls_;
  std::vector<std::string> opened_urls_;
  std::deque<SaveDialogRequest> save_dialogs_;
  std::vector<std::string> save_dialog_names_;
  std::optional<std::filesystem::path> roaming_dir_;
  std::optional<std::filesystem::path> local_dir_;
  std::filesystem::path temp_root_;
  std::function<void(FakePlatform&)> run_script_;
  friend class FakeShell;
  // Drops windows, webviews, queued work and dialogs (their handlers hold
  // application handles) when a FakeShell is torn down.
  void discard_everything();
  bool running_ = false;
  bool quit_called_ = false;
  int quit_code_ = 0;
};

// An application built on a FakePlatform. The fake stays owned by the App.
class FakeShell {
 public:
  // With the program's own context (manifest::build_app_context over the
  // built-in page table).
  FakeShell();
  explicit FakeShell(manifest::ApplicationContext context);
  ~FakeShell();

  [[nodiscard]] shell::AppBuilder& builder() { return builder_; }
  // Builds the application (call once). try_build answers the build error;
  // build throws it as std::runtime_error, which fails the test. After a
  // failed build platform() must not be used: the fake went with the build.
  shell::Result<shell::AppHandle> try_build();
  shell::AppHandle build();
  [[nodiscard]] FakePlatform& platform() { return *platform_; }
  [[nodiscard]] shell::AppHandle handle() const;
  [[nodiscard]] shell::App& app() { return *app_; }
  // Runs the App: setup hook, Ready, then `while_running`, then the loop
  // ends (unless something quit earlier) and Exit is delivered. Returns the exit code.
  int run(shell::RunEventHandler on_event = {}, std::function<void(FakePlatform&)> while_running = {});

 private:
  std::optional<manifest::ApplicationContext> context_;
  std::unique_ptr<FakePlatform> owned_platform_;
  FakePlatform* platform_ = nullptr;
  shell::AppBuilder builder_;
  std::optional<shell::App> app_;
};

}  // namespace bv::testing
