#include "app/setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/main_window.hpp"
#include "app/main_window_events.hpp"
#include "app/main_window_names.hpp"
#include "app/monitor_corners.hpp"
#include "app/persisted_window_state.hpp"
#include "app/web_app_page.hpp"
#include "app/window_state_store.hpp"
#include "base/build_config.hpp"
#include "base/small_file.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "downloads/native_downloads.hpp"
#include "manifest/context.hpp"
#include "policy/deep_links.hpp"
#include "policy/redact.hpp"
#include "shell/facilities/deep_link.hpp"
#include "updates/update_task.hpp"
#include "updates/updater.hpp"
#include "updates/version_handover.hpp"

namespace bv::app {
namespace {

// Asked by the update facility on its own thread before it switches to an
// installed new version, which replaces this process and its window: the
// content page is asked as a browser asks before it closes a tab, so what
// the user typed is not lost without their word; then the window's state is
// saved for the new version to open where this one is.
bool may_switch_to_new_version(const shell::AppHandle& app) {
  if (auto content = app.find_webview(kContentLabel)) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto leave = answer->get_future();
    content->ask_to_leave([answer](bool may_leave) { answer->set_value(may_leave); });
    if (!updates::await_leave_answer(leave)) return false;
  }
  save_main_window_state(app);
  return true;
}

constexpr double kFallbackWidth = 1280.0;
constexpr double kFallbackContentHeight = 800.0;

// The record is under 200 bytes; a few KiB leave room for what a person
// adds by hand, and nothing larger is read.
constexpr std::size_t kWindowStateMaxBytes = 4096;

// The saved geometry, when there is a readable record of a restorable size.
std::optional<PersistedWindowState> restored_state(const shell::AppHandle& app) {
  auto path = window_state_path(app);
  if (!path) return std::nullopt;
  // Only a small regular file: a folder, a link (to /dev/zero, to a FIFO
  // nobody writes) or a large file there restores nothing, and the start goes on.
  auto bytes = base::read_small_regular_file(*path, kWindowStateMaxBytes);
  if (!bytes) return std::nullopt;
  auto state = read_persisted_window_state(*bytes);
  if (!state) return std::nullopt;
  if (!is_recordable_size(state->width, state->height)) return std::nullopt;
  return *state;
}

// An environment variable: none when unset or not valid UTF-8.
std::optional<std::string_view> read_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

shell::WebviewUrl content_first_page(const shell::AppHandle& app) {
  if (read_env_text("BRENVOLTA_SPIKE_LOCAL") == "1") {
    app.print_stdout_line("[desktop][boot] Loading local Day-1 Spike harness (web/spike.html)");
    return shell::WebviewUrl::local("spike.html");
  }
  std::string_view text = config::web_app_origin;
  if (auto value = read_env_text("BRENVOLTA_APP_URL")) {
    const auto trimmed = base::trim_unicode_whitespace(*value);
    if (!trimmed.empty()) text = trimmed;
  }
  auto parsed = url::parse(text);
  if (!parsed) {
    app.print_stderr_line("[desktop][boot] Invalid BRENVOLTA_APP_URL: " + std::string(url::message(parsed.error())) +
                          "; falling back to " + std::string(config::web_app_origin));
    parsed = url::parse(config::web_app_origin);
    if (!parsed) std::abort();  // the built-in origin always parses
  }
  app.print_stdout_line("[desktop][boot] Loading target URL: " + policy::redact_url_for_log(*parsed));
  return shell::WebviewUrl::external(parsed->href());
}

}  // namespace

shell::Status setup_app(shell::AppHandle app) {
  // A new version left to start later starts now, before any window; this
  // first instance passes it what it serves.
  updates::switch_to_waiting_version(app);

  // Staged downloads left by instances that have ended; before any page can
  // start a download of its own.
  downloads::remove_abandoned_downloads(app);

  // 1. The update facility, and the update task on the runtime.
  if (app.context().facility_config("updater")) {
    if (auto added = app.add_plugin(updates::updater_plugin(may_switch_to_new_version)); !added) return added;
    app.spawn_async_task([task_app = app] { updates::background_update_check(task_app); });
  }

  // 2. The saved geometry.
  const std::optional<PersistedWindowState> restored = restored_state(app);

  // 3. The store holds it; restoring lasts until the window stands.
  auto& store = app.state<WindowStateStore>();
  store.restoring.store(true, std::memory_order_release);
  store.with_record([&](std::optional<PersistedWindowState>& record) { record = restored; });

  // 4. The main window, hidden.
  shell::WindowBuilder window_builder{std::string(kMainWindowLabel)};
  window_builder.title = std::string(kWindowTitle);
  window_builder.inner_size = shell::LogicalSize{1280.0, 840.0};
  window_builder.min_inner_size = shell::LogicalSize{920.0, 640.0};
  window_builder.visible = false;
  auto built = app.build_window(window_builder);
  if (!built) return std::unexpected(built.error());
  const shell::Window window = *built;

  // 5. Saved size, and the saved position while a corner is still on a monitor.
  if (restored) {
    (void)window.set_size({restored->width, restored->height});
    if (auto monitors = window.available_monitors(); monitors && any_corner_on_monitors(*restored, *monitors)) {
      (void)window.set_position({restored->x, restored->y});
    }
  }

  // 6. The logical client size.
  double width = kFallbackWidth;
  double content_height = kFallbackContentHeight;
  {
    const double factor = window.scale_factor().value_or(1.0);
    if (auto inner = window.inner_size()) {
      width = inner->width / factor;
      content_height = std::max(inner->height / factor - kTitleBarHeight, 1.0);
    }
  }

  // 7. The title bar.
  shell::WebviewBuilder titlebar{std::string(kTitlebarLabel), shell::WebviewUrl::local("titlebar.html")};
  titlebar.simple_page = true;
  if (auto added = window.add_child_webview(std::move(titlebar), {0.0, 0.0}, {width, kTitleBarHeight}); !added) {
    return std::unexpected(added.error());
  }

  // 8-9. The content webview with the bridge script and the policy handlers.
  shell::WebviewBuilder content{std::string(kContentLabel), content_first_page(app)};
  wire_web_app_page(content, app, NewWindowTarget::ChildWindow);
  if (auto added = window.add_child_webview(std::move(content), {0.0, kTitleBarHeight}, {width, content_height});
      !added) {
    return std::unexpected(added.error());
  }

  // 10. Window events of `main`.
  window.on_window_event([ctx = MainWindowEventContext{app, window}](const shell::WindowEvent& event) {
    handle_main_window_event(ctx, event);
  });

  // 11. Show.
  if (auto shown = window.show(); !shown) return shown;

  // 12. Maximize a window that was saved maximized, and lay it out for that size.
  if (restored && restored->maximized) {
    (void)window.maximize();
    const double factor = window.scale_factor().value_or(1.0);
    if (auto inner = window.inner_size()) layout_webviews(app, inner->width / factor, inner->height / factor);
  }

  // 13. Restoring ends; a first start writes the file at once.
  store.restoring.store(false, std::memory_order_release);
  if (!restored) save_main_window_state(app);

  // 14. The link the process was started with, then later links.
  if (auto urls = shell::deep_link_current_urls(app); urls && *urls) policy::handle_deep_links(app, **urls);
  shell::deep_link_on_open_url(app, [listener_app = app](std::string_view payload) {
    policy::on_open_url_event(listener_app, payload);
  });

  return {};
}

}  // namespace bv::app
