/*
 * Computes the rectangles of the title-bar and content webviews inside `main`, applies them, and
 * brings `main` to the front.
 */
#include "app/main_window.hpp"

#include "app/main_window_names.hpp"

namespace bv::app {
namespace {

// max(v, lower) where a NaN gives the lower bound.
double at_least(double v, double lower) { return v >= lower ? v : lower; }

}  // namespace

WebviewBounds titlebar_bounds(double w) { return {{0.0, 0.0}, {at_least(w, 1.0), kTitleBarHeight}}; }

WebviewBounds content_bounds(double w, double h) {
  // Content starts below the 40-pixel strip and is at least 1 high: h = 600 gives 560, while h =
  // 30 or NaN is raised to 41 and gives 1.
  const double height = at_least(at_least(h, kTitleBarHeight + 1.0) - kTitleBarHeight, 1.0);
  return {{0.0, kTitleBarHeight}, {at_least(w, 1.0), height}};
}

void layout_webviews(const shell::AppHandle& app, double w, double h) {
  if (auto titlebar = app.find_webview(kTitlebarLabel)) {
    const auto b = titlebar_bounds(w);
    (void)titlebar->set_bounds(b.position, b.size);
  }
  if (auto content = app.find_webview(kContentLabel)) {
    const auto b = content_bounds(w, h);
    (void)content->set_bounds(b.position, b.size);
  }
}

std::optional<shell::PhysicalSize> window_inner_size(const shell::Window& window) {
  auto size = window.inner_size();
  // A failed size query becomes none; its error text is dropped.
  if (!size) return std::nullopt;
  return *size;
}

void focus_main_window(const shell::AppHandle& app) {
  auto window = app.find_window(kMainWindowLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->focus();
}

}  // namespace bv::app
