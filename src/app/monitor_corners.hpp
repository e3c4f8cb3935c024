#pragma once
// Whether a saved window rectangle still touches a monitor.
#include <cstdint>
#include <vector>

#include "app/persisted_window_state.hpp"
#include "shell/types.hpp"

namespace bv::app {

// Signed 32-bit addition that stops at the range's ends instead of wrapping.
[[nodiscard]] std::int32_t saturating_add(std::int32_t a, std::int32_t b);

// True when a corner of the rectangle (x, y, width, height; sizes taken as
// signed 32-bit) lies on a monitor's full area. Left and top edges belong to
// a monitor, right and bottom edges do not.
[[nodiscard]] bool any_corner_on_monitors(const PersistedWindowState& rect, const std::vector<shell::Monitor>& monitors);

}  // namespace bv::app
