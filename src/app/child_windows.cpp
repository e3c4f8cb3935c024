/*
 * Opens a native webview window for a new-window request: a unique label from an atomic counter,
 * the shared title, the request's features and the content-page wiring go into one builder, which
 * the app handle then builds.
 */
#include "app/child_windows.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "app/main_window_names.hpp"
#include "app/web_app_page.hpp"
#include "policy/redact.hpp"

namespace bv::app {
namespace {

std::atomic<std::uint64_t> next_child_number{1};

}  // namespace

std::optional<shell::Window> create_child_window(const shell::AppHandle& app, const url::Url& url,
                                                 shell::NewWindowFeatures features) {
  // Relaxed order suffices because only distinct numbers are needed, not ordering with other
  // memory.
  const std::uint64_t n = next_child_number.fetch_add(1, std::memory_order_relaxed);
  const std::string label = std::string(kChildWindowLabelPrefix) + std::to_string(n);

  shell::WebviewWindowBuilder builder(label, shell::WebviewUrl::external(url.href()));
  builder.window.title = std::string(kWindowTitle);
  builder.apply_window_features(std::move(features));
  wire_web_app_page(builder.webview, app, NewWindowTarget::Content);

  auto window = app.build_webview_window(std::move(builder));
  if (!window) {
    app.print_stderr_line("[desktop][window] Failed creating child window for " + policy::redact_url_for_log(url) + ": " +
                          window.error());
    return std::nullopt;
  }
  return *window;
}

}  // namespace bv::app
