#pragma once
// Placement of the two webviews of `main`, and focusing `main`.
#include <optional>

#include "shell/app.hpp"
#include "shell/types.hpp"

namespace bv::app {

struct WebviewBounds {
  shell::LogicalPosition position;
  shell::LogicalSize size;
  friend bool operator==(const WebviewBounds&, const WebviewBounds&) = default;
};

// Bounds for a logical inner size w × h of `main`. A width or height that is
// not a number gives the lower bound.
[[nodiscard]] WebviewBounds titlebar_bounds(double w);
[[nodiscard]] WebviewBounds content_bounds(double w, double h);

// Places `titlebar` and `content` (each skipped when missing; failures ignored).
void layout_webviews(const shell::AppHandle& app, double w, double h);

// The window's inner size, or none when it cannot be read.
[[nodiscard]] std::optional<shell::PhysicalSize> window_inner_size(const shell::Window& window);

// Unminimizes, shows and focuses `main`; nothing when there is no `main`.
void focus_main_window(const shell::AppHandle& app);

}  // namespace bv::app
