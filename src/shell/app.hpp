#pragma once
// The application as the program sees it: a cheap handle usable from any
// thread, windows and webviews addressed by label, managed state looked up by
// type, the task runtime and the event loop.
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/builders.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/types.hpp"
#include "url/url.hpp"

namespace bv::manifest {
struct ApplicationContext;
}

namespace bv::shell {

class AppCore;  // shell/app_core.hpp (internal)
class AppHandle;
class Platform;

using WindowEventHandler = std::function<void(const WindowEvent&)>;
using EventListener = std::function<void(std::string_view payload)>;

class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] AppHandle app() const;

  Status show() const;
  Status hide() const;
  Status focus() const;
  Status close() const;
  Status maximize() const;
  Status unmaximize() const;
  Status minimize() const;
  Status unminimize() const;
  [[nodiscard]] Result<bool> is_maximized() const;
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<PhysicalSize> inner_size() const;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const;
  [[nodiscard]] Result<double> scale_factor() const;
  [[nodiscard]] Result<std::vector<Monitor>> available_monitors() const;
  Status set_size(PhysicalSize size) const;
  Status set_position(PhysicalPosition position) const;
  Status set_title(std::string_view title) const;
  Status start_dragging() const;
  // Installs the window's event handler (one per window; a later one replaces it).
  void on_window_event(WindowEventHandler handler) const;
  // Adds a webview at logical bounds inside this window.
  Result<Webview> add_child_webview(WebviewBuilder builder, LogicalPosition position, LogicalSize size) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class Webview {
 public:
  Webview(std::shared_ptr<AppCore> core, std::string label);
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] AppHandle app() const;
  // The window that holds this webview.
  [[nodiscard]] std::optional<Window> window() const;

  // Runs a script in the page without waiting for its result.
  Status evaluate_script(std::string_view script) const;
  Status navigate(const url::Url& url) const;
  Status set_bounds(LogicalPosition position, LogicalSize size) const;
  [[nodiscard]] Result<std::string> url() const;
  // Asks the page whether it may be left (see Platform::ask_to_leave_page);
  // `done` runs on the event loop, and not at all once the loop has ended.
  void ask_to_leave(std::function<void(bool)> done) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// A facility added to the application. initialize() runs when the
// application is built (in the order facilities were added), or at once when
// added to a running application.
class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  virtual Status initialize(AppHandle app) = 0;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core);

  // --- windows and webviews, application-wide by label ---
  [[nodiscard]] std::optional<Window> find_window(std::string_view label) const;
  [[nodiscard]] std::optional<Webview> find_webview(std::string_view label) const;
  Result<Window> build_window(const WindowBuilder& builder) const;
  Result<Window> build_webview_window(WebviewWindowBuilder builder) const;

  // --- managed state ---
  template <class T>
  [[nodiscard]] T* try_state() const {
    return static_cast<T*>(state_ptr(std::type_index(typeid(T))));
  }
  // Precondition: registered (a missing state is a programming error and aborts).
  template <class T>
  [[nodiscard]] T& state() const {
    return *static_cast<T*>(require_state_ptr(std::type_index(typeid(T)), typeid(T).name()));
  }
  // Registers state at run time (facilities); an error when the type exists.
  template <class T>
  Status manage(T value) const {
    return manage_any(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)), typeid(T).name());
  }

  // --- threads ---
  // Queues `work` on the event loop (always queued, also from the loop thread).
  void run_on_main_thread(std::function<void()> work) const;
  [[nodiscard]] bool on_main_thread() const;
  // Starts a task on the asynchronous runtime (worker threads); never blocks.
  void spawn_async_task(std::function<void()> task) const;
  // Asks the application to exit with `code` (raises the exit request).
  void exit(int code) const;

  // --- application events (named, JSON-text payloads) ---
  // Listeners run on the thread that emits, in registration order.
  std::uint64_t listen(std::string event, EventListener listener) const;
  void unlisten(std::uint64_t id) const;
  void emit(std::string_view event, std::string_view payload) const;

  // --- context, folders, facilities ---
  [[nodiscard]] const manifest::ApplicationContext& context() const;
  // The per-user folders, like managed state, keep answering during the exit
  // event; window and webview operations then fail ("the event loop has ended").
  [[nodiscard]] Result<std::filesystem::path> app_roaming_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_local_data_dir() const;
  Status add_plugin(std::unique_ptr<Plugin> plugin) const;
  // Opens a native save dialog (see Platform::show_save_dialog).
  void show_save_dialog(std::string file_name,
                        std::function<void(std::optional<std::filesystem::path>)> done) const;

  // --- diagnostics: one whole line per call, never interleaved ---
  void print_stdout_line(std::string_view line) const;
  void print_stderr_line(std::string_view line) const;

  [[nodiscard]] const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* state_ptr(std::type_index type) const;
  void* require_state_ptr(std::type_index type, const char* name) const;
  Status manage_any(std::type_index type, std::shared_ptr<void> value, const char* name) const;
  std::shared_ptr<AppCore> core_;
};

// Handles a page command admitted by the table. Returns false when the name
// is not one of the program's (the shell then answers "Command {name} not found").
// A handler that takes the invoke may move it away.
using CommandHandler = std::function<bool(AppHandle, Invoke&)>;
using SetupHook = std::function<Status(AppHandle)>;
using RunEventHandler = std::function<void(AppHandle, const RunEvent&)>;

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  template <class T>
  AppBuilder& manage(T value) {
    return manage_any(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)), typeid(T).name());
  }
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);

  // Builds the application: the facilities (initialised in the order added,
  // before the backend opens the display), then the event loop and the
  // backend. A duplicate managed type is an error.
  Result<App> build(manifest::ApplicationContext context, std::unique_ptr<Platform> platform);

 private:
  AppBuilder& manage_any(std::type_index type, std::shared_ptr<void> value, const char* name);
  struct Pending;
  std::unique_ptr<Pending> pending_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  [[nodiscard]] AppHandle handle() const;
  // Runs the event loop; the setup hook runs once when it is ready (a setup
  // error is fatal: message on standard error, status 101), then the Ready
  // event. Returns the loop's exit code after the Exit event.
  int run(RunEventHandler on_event);

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace bv::shell
