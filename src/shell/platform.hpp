#pragma once
// The platform backend behind the shell. One implementation per platform
// (src/shell/gtk/ for GTK 3 + WebKitGTK); tests use a fake. The core calls
// every window/webview operation on the event-loop thread only: it marshals
// calls from other threads itself, so a backend never has to.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// --- webviews as the backend builds them ----------------------------------------
// The application's handlers (builders.hpp) take the application's handles
// (Webview, Window); the core wraps them into these, which the backend calls
// with plain labels.

// Download events of the webview labelled `webview_label`; see DownloadHandler.
using BackendDownloadHandler = std::function<bool(const std::string& webview_label, DownloadEvent&)>;

// Answer to a new-window request: for Create, the label of the window built
// for it (none when the application gave no window).
struct NewWindowAnswer {
  NewWindowResponse::Kind kind = NewWindowResponse::Kind::Deny;
  std::optional<std::string> window_label;
};
using BackendNewWindowHandler = std::function<NewWindowAnswer(url::Url, NewWindowFeatures)>;

// A WebviewBuilder with its handlers wrapped.
struct WebviewDescription {
  std::string label;
  WebviewUrl url;
  std::vector<std::string> init_scripts;
  NavigationHandler on_navigation;        // empty: every navigation goes on
  NavigationCheck may_load_in_place;      // see WebviewBuilder
  BackendNewWindowHandler on_new_window;  // empty: requests are denied
  BackendDownloadHandler on_download;     // empty: downloads go to the engine's default place
  bool simple_page = false;
};

// A WebviewWindowBuilder with its webview's handlers wrapped.
struct WebviewWindowDescription {
  WindowBuilder window;
  WebviewDescription webview;
  OpenerHandle opener;
};

// What the backend calls back into. Every call happens on the event-loop thread.
class PlatformHost {
 public:
  virtual ~PlatformHost() = default;
  [[nodiscard]] virtual const manifest::ApplicationContext& context() const = 0;
  // A page invoked a command; the host runs admission and dispatch.
  virtual void dispatch_invoke(Invoke invoke) = 0;
  // A window event; the host passes it to the window's handler and the run callback.
  virtual void dispatch_window_event(const std::string& window_label, const WindowEvent& event) = 0;
  // The last open window has been destroyed.
  virtual void on_last_window_destroyed() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- lifecycle -----------------------------------------------------------
  // Creates the event loop and everything process-wide (web context, local
  // page scheme, data folders). Called once, on the thread that will run the loop.
  virtual Status init(PlatformHost& host) = 0;
  // Runs the event loop until quit(); `on_ready` runs once, inside the loop,
  // before anything else. Returns the exit code given to quit().
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit(int code) = 0;
  // Posts work to the event loop (from any thread).
  virtual void post(std::function<void()> work) = 0;
  [[nodiscard]] virtual bool on_loop_thread() const = 0;
  // The desktop's icon size in pixels, when known.
  [[nodiscard]] virtual std::optional<std::uint32_t> desktop_icon_size() const { return std::nullopt; }

  // --- windows ---------------------------------------------------------------
  virtual Status create_window(const WindowBuilder& builder) = 0;
  virtual Status create_webview_window(WebviewWindowDescription description) = 0;
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status close_window(std::string_view label) = 0;
  virtual Status maximize_window(std::string_view label) = 0;
  virtual Status unmaximize_window(std::string_view label) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Result<bool> is_window_maximized(std::string_view label) = 0;
  virtual Result<bool> is_window_minimized(std::string_view label) = 0;
  virtual Result<bool> is_window_visible(std::string_view label) = 0;
  virtual Result<PhysicalSize> window_inner_size(std::string_view label) = 0;
  virtual Result<PhysicalPosition> window_outer_position(std::string_view label) = 0;
  virtual Result<double> window_scale_factor(std::string_view label) = 0;
  virtual Result<std::vector<Monitor>> available_monitors(std::string_view label) = 0;
  virtual Status set_window_size(std::string_view label, PhysicalSize size) = 0;
  virtual Status set_window_position(std::string_view label, PhysicalPosition position) = 0;
  virtual Status set_window_title(std::string_view label, std::string_view title) = 0;
  // Starts a window move by the pointer (only while the primary button is down).
  virtual Status start_dragging(std::string_view label) = 0;
  // The desktop's activation token of the request being handled (another
  // start of the program), or none: the next focus_window presents its
  // window with it, so that desktops which prevent focus stealing raise it.
  virtual void set_activation_token(std::optional<std::string> token) = 0;

  // --- webviews --------------------------------------------------------------
  virtual Status add_child_webview(std::string_view window_label, WebviewDescription webview,
                                   LogicalPosition position, LogicalSize size) = 0;
  [[nodiscard]] virtual bool has_webview(std::string_view label) const = 0;
  // The label of the window that holds the webview.
  [[nodiscard]] virtual std::optional<std::string> webview_window(std::string_view label) const = 0;
  [[nodiscard]] virtual std::vector<std::string> webview_labels() const = 0;
  // Runs a script in the page's main world without waiting for its result.
  virtual Status evaluate_script(std::string_view label, std::string_view script) = 0;
  virtual Status navigate_webview(std::string_view label, std::string_view url) = 0;
  virtual Status set_webview_bounds(std::string_view label, LogicalPosition position, LogicalSize size) = 0;
  virtual Result<std::string> webview_url(std::string_view label) = 0;
  // Asks the page whether it may be left, as a browser asks before it closes
  // a tab: the page's before-unload handlers run, and the user is asked when
  // one of them wants to stay. `done` gets true when the page may be left
  // (also when there is no such webview), false when it stays; it is called
  // once, on the event-loop thread. The page is not left here.
  virtual void ask_to_leave_page(std::string_view label, std::function<void(bool)> done) = 0;

  // --- facilities --------------------------------------------------------------
  // Opens a save-file dialog preset with `file_name` (nothing else set).
  // `done` gets the chosen path, or none when the dialog was cancelled; it is
  // called exactly once, never on the event-loop thread.
  virtual void show_save_dialog(std::string file_name,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Opens a URL with the desktop's default handler for its scheme.
  virtual Status open_with_system_handler(std::string_view url) = 0;
  // Per-user folders: roaming (config) and local (data) application data.
  // Unlike the rest, called from any thread and also after the loop has ended.
  virtual Result<std::filesystem::path> app_roaming_data_dir(std::string_view identifier) = 0;
  virtual Result<std::filesystem::path> app_local_data_dir(std::string_view identifier) = 0;
};

// The backend of this build (src/shell/gtk/ on Linux).
[[nodiscard]] std::unique_ptr<Platform> make_default_platform();

}  // namespace bv::shell
