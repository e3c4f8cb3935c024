#include "app/child_windows.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "app/main_window_names.hpp"
#include "bridge/page_bridge_script.hpp"
#include "downloads/native_downloads.hpp"
#include "policy/navigation.hpp"
#include "policy/new_window.hpp"
#include "policy/redact.hpp"

namespace bv::app {
namespace {

std::atomic<std::uint64_t> next_child_number{1};

}  // namespace

std::optional<shell::Window> create_child_window(const shell::AppHandle& app, const url::Url& url,
                                                 shell::NewWindowFeatures features) {
  const std::uint64_t n = next_child_number.fetch_add(1, std::memory_order_relaxed);
  const std::string label = std::string(kChildWindowLabelPrefix) + std::to_string(n);

  shell::WebviewWindowBuilder builder(label, shell::WebviewUrl::external(url.href()));
  builder.window.title = std::string(kWindowTitle);
  builder.apply_window_features(std::move(features));
  builder.webview.add_init_script(std::string(bridge::page_bridge_script()));
  builder.webview.on_navigation = [app](const url::Url& target, shell::UserGesture gesture) {
    return policy::on_navigation_request(app, target, gesture);
  };
  builder.webview.on_download = [app](shell::Webview webview, shell::DownloadEvent& event) {
    return downloads::forward_download_event(app, std::move(webview), event);
  };
  builder.webview.on_new_window = [app](url::Url target, shell::NewWindowFeatures f) {
    return policy::retarget_new_window_to_content(app, std::move(target), std::move(f));
  };

  auto window = app.build_webview_window(std::move(builder));
  if (!window) {
    app.print_stderr_line("[desktop][window] Failed creating child window for " + policy::redact_url_for_log(url) + ": " +
                          window.error());
    return std::nullopt;
  }
  return *window;
}

}  // namespace bv::app
