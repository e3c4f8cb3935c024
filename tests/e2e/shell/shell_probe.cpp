// A small application on the real shell and its GTK backend, for the
// backend's end-to-end tests: one window with two webviews, a command
// handler that reports what reached it, and hooks that print what they saw.
//
// Environment: BV_PROBE_PAGES (folder served as the local pages),
// BV_PROBE_TOP and BV_PROBE_CONTENT (first pages: "local:<path>" or a URL),
// BV_PROBE_INIT (an init script for "content"), BV_PROBE_DOWNLOADS (folder
// for downloads; "cancel" refuses them).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/diagnostics.hpp"
#include "manifest/context.hpp"
#include "manifest/page_assets.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"

namespace {

using namespace bv;

// An unset variable reads as an empty string, so every setting below is optional.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void out(const std::string& line) { base::print_stdout_line(line); }

// Managed state whose text the run-event handler in main writes into the exit files.
struct ProbeState {
  std::string text;
};

// Local pages read from a folder at request time.
class FolderPages final : public manifest::PageAssets {
 public:
  explicit FolderPages(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    // Leading slashes are stripped first, so "/a.html" and "a.html" name the same file. Empty
    // paths and any path containing ".." (even "a..b") are refused.
    std::string relative(path);
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (relative.empty() || relative.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root_ / relative, std::ios::binary);
    // A directory is refused even when the stream opened, so only regular file contents are
    // served.
    if (!in || std::filesystem::is_directory(root_ / relative)) return std::nullopt;
    // Reads the whole file into memory at request time, so edits in the folder show on the next
    // load.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Enumeration and hashes stay empty; only get serves pages.
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<std::string> page_hashes(std::string_view) const override { return {}; }

 private:
  std::filesystem::path root_;
};

shell::WebviewUrl first_page(const std::string& spec) {
  // Starts-with test: "local:index.html" becomes the local page "index.html" once the
  // six-character prefix is dropped. Anything else, an empty value included, goes out as an
  // external URL.
  if (spec.rfind("local:", 0) == 0) return shell::WebviewUrl::local(spec.substr(6));
  return shell::WebviewUrl::external(spec);
}

const char* kind_name(const manifest::CallingPage& page) {
  return page.kind == manifest::CallingPage::Kind::Local ? "local" : "remote";
}

// Returns true for the two commands it answers and false for any other, leaving those unhandled
// here.
bool handle_command(shell::AppHandle app, shell::Invoke& invoke) {
  if (invoke.command == "spike_log") {
    auto message = shell::read_string_arg(invoke, "message");
    if (!message) {
      // A missing or wrongly typed message is answered with the reader's own error text, and the
      // command still counts as handled.
      invoke.responder.reject(message.error());
      return true;
    }
    out("[probe][js] " + invoke.webview_label + " " + *message);
    invoke.responder.resolve(nullptr);
    return true;
  }
  if (invoke.command == "print_current_window") {
    // Echoes what the shell knows about the call.
    nlohmann::json answer = {{"window", invoke.window_label},
                             {"webview", invoke.webview_label},
                             {"page", kind_name(invoke.page)},
                             {"url", invoke.page.url},
                             {"args", invoke.args}};
    // The raw body is added only when the call carried one, as a byte-for-byte string.
    if (invoke.raw_body) answer["raw"] = std::string(invoke.raw_body->begin(), invoke.raw_body->end());
    out("[probe][invoke] " + invoke.webview_label + " " + kind_name(invoke.page) + " " + invoke.page.url);
    // Answers from a worker thread, as the asynchronous commands do.
    app.spawn_async_task([responder = invoke.responder, answer] { responder.resolve(answer); });
    return true;
  }
  return false;
}

// The top bar takes the first 40 pixels and content the rest. Content keeps a height of at least
// 1, so a 30-high window gives it 1. Errors from set_bounds are dropped.
void layout(const shell::AppHandle& app, double width, double height) {
  if (auto top = app.find_webview("child-top")) (void)top->set_bounds({0, 0}, {width, 40});
  if (auto content = app.find_webview("content")) (void)content->set_bounds({0, 40}, {width, std::max(1.0, height - 40)});
}

shell::Status setup(shell::AppHandle app) {
  shell::WindowBuilder window_builder("main");
  window_builder.title = "bv shell probe";
  // 800x600 matches the child bounds below: 800x40 for the bar and 800x560 for content at y 40,
  // the same split layout gives.
  window_builder.inner_size = shell::LogicalSize{800, 600};
  window_builder.min_inner_size = shell::LogicalSize{300, 200};
  auto window = app.build_window(window_builder);
  if (!window) return std::unexpected(window.error());

  shell::WebviewBuilder top("child-top", first_page(env("BV_PROBE_TOP")));
  if (auto made = window->add_child_webview(std::move(top), {0, 0}, {800, 40}); !made) {
    return std::unexpected(made.error());
  }

  shell::WebviewBuilder content("content", first_page(env("BV_PROBE_CONTENT")));
  // The script is added only to "content", never to the top bar.
  if (!env("BV_PROBE_INIT").empty()) content.add_init_script(env("BV_PROBE_INIT"));
  content.on_navigation = [app](const url::Url& target, shell::UserGesture) {
    // Any target whose href contains "blocked" is cancelled and logged; every other target is
    // allowed.
    const bool allowed = target.href().find("blocked") == std::string::npos;
    out(std::string("[probe][nav] ") + (allowed ? "allowed " : "cancelled ") + target.href());
    return allowed;
  };
  content.on_new_window = [app](url::Url target, shell::NewWindowFeatures features) {
    // The counter is shared by all popups and grows even for denied ones, so labels run child-1,
    // child-2 and so on without reuse.
    static int counter = 0;
    const std::string label = "child-" + std::to_string(++counter);
    out("[probe][new-window] " + label + " " + target.href());
    // An href containing "deny" is refused before any window is built.
    if (target.href().find("deny") != std::string::npos) return shell::NewWindowResponse::deny();
    shell::WebviewWindowBuilder builder(label, shell::WebviewUrl::external(target.href()));
    builder.window.title = "bv probe child";
    // The page's requested window features shape the new window.
    builder.apply_window_features(std::move(features));
    builder.webview.on_navigation = [](const url::Url& t, shell::UserGesture) {
      out("[probe][child-nav] " + t.href());
      return true;
    };
    auto built = app.build_webview_window(std::move(builder));
    // A failed build is logged and the popup is denied, so the page gets no handle.
    if (!built) {
      out("[probe][new-window] failed " + built.error());
      return shell::NewWindowResponse::deny();
    }
    return shell::NewWindowResponse::create(*built);
  };
  content.on_download = [](shell::Webview, shell::DownloadEvent& event) {
    if (auto* requested = std::get_if<shell::download_event::Requested>(&event)) {
      out("[probe][download] requested " + requested->url + " " + requested->destination.filename().string());
      const std::string folder = env("BV_PROBE_DOWNLOADS");
      // The value "cancel" refuses the download. Otherwise the file goes into that folder with a
      // "saved-" prefix, e.g. a.csv becomes <folder>/saved-a.csv.
      if (folder == "cancel") return false;
      requested->destination = std::filesystem::path(folder) / ("saved-" + requested->destination.filename().string());
      return true;
    }
    // Any event other than Requested is taken to be Finished.
    const auto& finished = std::get<shell::download_event::Finished>(event);
    out(std::string("[probe][download] finished ") + (finished.success ? "ok " : "failed ") +
        (finished.path ? finished.path->string() : "-"));
    return true;
  };
  if (auto made = window->add_child_webview(std::move(content), {0, 40}, {800, 560}); !made) {
    return std::unexpected(made.error());
  }

  // Only Resized and CloseRequested are acted on; a close request is just printed here.
  window->on_window_event([app](const shell::WindowEvent& event) {
    if (const auto* resized = std::get_if<shell::window_event::Resized>(&event)) {
      out("[probe][window] resized " + std::to_string(resized->size.width) + "x" +
          std::to_string(resized->size.height));
      layout(app, resized->size.width, resized->size.height);
    } else if (std::holds_alternative<shell::window_event::CloseRequested>(event)) {
      out("[probe][window] close requested");
    }
  });
  // Printed only after the window and both webviews exist.
  out("[probe] ready");
  return {};
}

}  // namespace

int main() {
  auto context = manifest::build_app_context(std::make_unique<FolderPages>(env("BV_PROBE_PAGES")));
  shell::AppBuilder builder;
  builder.manage(ProbeState{"state of the probe"});
  builder.invoke_handler(handle_command);
  builder.setup(setup);
  auto app = builder.build(std::move(context), shell::make_default_platform());
  if (!app) {
    base::print_stderr_line("[probe] build failed: " + app.error());
    // Build failure exits with 101 after printing the reason.
    return 101;
  }
  return app->run([](shell::AppHandle app, const shell::RunEvent& event) {
    const bool exit = std::holds_alternative<shell::run_event::Exit>(event);
    // Every run event other than Exit and ExitRequested is ignored.
    if (!exit && !std::holds_alternative<shell::run_event::ExitRequested>(event)) return;
    out(exit ? "[probe] exit" : "[probe] exit requested");
    // What an exit save needs: the per-user folder and managed state.
    const std::string name = exit ? "exit.txt" : "exit-request.txt";
    auto folder = app.app_roaming_data_dir();
    // Without a per-user folder the handler prints why and writes nothing.
    if (!folder) {
      out("[probe] " + name + " no folder: " + folder.error());
      return;
    }
    std::error_code ignored;
    // Errors from creating the folder are ignored; the write below runs regardless.
    std::filesystem::create_directories(*folder, ignored);
    std::ofstream(*folder / name) << app.state<ProbeState>().text;
    out("[probe] wrote " + name);
  });
}
