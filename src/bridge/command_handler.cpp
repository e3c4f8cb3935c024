// The program's own page commands: nine answered here on the event loop, two
// download commands started as tasks.
#include "bridge/command_handler.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "downloads/commands.hpp"
#include "shell/facilities/opener.hpp"
#include "app/main_window_names.hpp"
#include "shell/invoke.hpp"
#include "url/url.hpp"

namespace bv::bridge {
namespace {

using app::kContentLabel;
using app::kMainWindowLabel;
using app::kTitlebarLabel;

constexpr std::string_view kBackScript = "window.history.back()";
constexpr std::string_view kForwardScript = "window.history.forward()";
constexpr std::string_view kReloadScript = "window.location.reload()";
constexpr std::string_view kPrintScript = "window.print()";
// The sidebar script calls toggleSidebar only when that global object is defined, so on a page
// without it nothing happens.
constexpr std::string_view kSidebarScript =
    "window.__BRENVOLTA_DESKTOP__ && window.__BRENVOLTA_DESKTOP__.toggleSidebar()";

// An ok Status resolves the page's call with null; a failed one rejects it with the Status's
// error.
void answer(const shell::Invoke& invoke, const shell::Status& status) {
  if (status) {
    invoke.responder.resolve(nullptr);
  } else {
    invoke.responder.reject(status.error());
  }
}

// back, forward, reload, sidebar: a missing `content` is no failure.
void evaluate_in_content(const shell::AppHandle& app, const shell::Invoke& invoke, std::string_view script) {
  auto content = app.find_webview(kContentLabel);
  if (!content) return answer(invoke, {});
  answer(invoke, content->evaluate_script(script));
}

void nav_home(const shell::AppHandle& app, const shell::Invoke& invoke) {
  auto content = app.find_webview(kContentLabel);
  if (!content) return answer(invoke, {});
  // Always the built-in origin, never the first-page override.
  auto home = url::parse(config::web_app_origin);
  // A configured origin that does not parse is rejected with the parser's message, and no
  // navigation is tried.
  if (!home) return invoke.responder.reject(url::message(home.error()));
  answer(invoke, content->navigate(*home));
}

void toggle_maximize_main(const shell::AppHandle& app, const shell::Invoke& invoke) {
  auto main = app.find_window(kMainWindowLabel);
  if (!main) return answer(invoke, {});
  // A state that cannot be read counts as not maximized.
  const auto maximized = main->is_maximized();
  answer(invoke, (maximized && *maximized) ? main->unmaximize() : main->maximize());
}

void print_current_window(const shell::AppHandle& app, const shell::Invoke& invoke) {
  // The title bar prints the page below it; every other caller its own page.
  if (invoke.webview_label == kTitlebarLabel) {
    auto content = app.find_webview(kContentLabel);
    // Unlike evaluate_in_content, a missing `content` here rejects the call.
    if (!content) return invoke.responder.reject("Content webview not found");
    return answer(invoke, content->evaluate_script(kPrintScript));
  }
  // The Webview is built from the calling webview's label rather than looked up, so no not-found
  // case is checked.
  answer(invoke, shell::Webview(app.core(), invoke.webview_label).evaluate_script(kPrintScript));
}

void open_external_url(const shell::AppHandle& app, const shell::Invoke& invoke) {
  // The first failure rejects the call, in this order: missing argument, unparsable URL, scheme
  // outside the four allowed, then the system handler's error.
  auto text = shell::read_string_arg(invoke, "url");
  if (!text) return invoke.responder.reject(text.error());
  auto parsed = url::parse(*text);
  if (!parsed) return invoke.responder.reject("Invalid URL: " + std::string(url::message(parsed.error())));
  const std::string_view scheme = parsed->scheme();
  // Any other scheme, such as file or javascript, is refused before anything reaches the system
  // handler.
  if (scheme != "tel" && scheme != "http" && scheme != "https" && scheme != "mailto") {
    return invoke.responder.reject("Blocked unsupported external scheme: " + std::string(scheme));
  }
  // The handler receives href(), the parsed URL's serialization, not the page's raw text.
  if (auto opened = shell::open_with_system_handler(app, parsed->href()); !opened) {
    return invoke.responder.reject("Failed opening external URL: " + opened.error());
  }
  answer(invoke, {});
}

void spike_log(const shell::AppHandle& app, const shell::Invoke& invoke) {
  // Without a readable `message` argument the call is rejected and nothing is printed.
  auto message = shell::read_string_arg(invoke, "message");
  if (!message) return invoke.responder.reject(message.error());
  // One message, one line: a page must not be able to write lines of its own.
  app.print_stdout_line("[desktop][js] " + base::escape_control_characters(*message));
  answer(invoke, {});
}

using DownloadCommand = void (*)(shell::AppHandle, shell::Invoke);

// The task reads the arguments and answers the page when it ends.
void start_download(const shell::AppHandle& app, shell::Invoke& invoke, DownloadCommand command) {
  // invoke is moved into the task, which owns it from then on, so the caller's invoke is left
  // moved-from and must not be answered again. app is copied so the task holds its own handle.
  app.spawn_async_task([app, command, moved = std::move(invoke)]() mutable { command(app, std::move(moved)); });
}

}  // namespace

// Matches the command name exactly against each known name. On a match, the command has been
// answered or handed to a task by the time true returns. For an unknown name, false is returned
// and invoke is left untouched.
bool handle_command(shell::AppHandle app, shell::Invoke& invoke) {
  const std::string_view name = invoke.command;
  if (name == "nav_back") {
    evaluate_in_content(app, invoke, kBackScript);
  } else if (name == "nav_forward") {
    evaluate_in_content(app, invoke, kForwardScript);
  } else if (name == "nav_reload") {
    evaluate_in_content(app, invoke, kReloadScript);
  } else if (name == "nav_home") {
    nav_home(app, invoke);
  } else if (name == "toggle_sidebar") {
    evaluate_in_content(app, invoke, kSidebarScript);
  } else if (name == "toggle_maximize_main") {
    toggle_maximize_main(app, invoke);
  } else if (name == "print_current_window") {
    print_current_window(app, invoke);
  } else if (name == "open_external_url") {
    open_external_url(app, invoke);
  } else if (name == "spike_log") {
    spike_log(app, invoke);
  } else if (name == "save_blob_download") {
    start_download(app, invoke, &downloads::save_blob_download);
  } else if (name == "download_api_pdf") {
    start_download(app, invoke, &downloads::download_api_pdf);
  } else {
    return false;
  }
  return true;
}

}  // namespace bv::bridge
