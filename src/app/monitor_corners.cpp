/*
 * Tests a saved window rectangle against the monitor list by its four corners, with right and
 * bottom edges computed by saturating addition so large positions or sizes cannot wrap around.
 */
#include "app/monitor_corners.hpp"

#include <array>
#include <limits>

namespace bv::app {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  // The 64-bit sum cannot overflow; 2147483647 + 1 gives 2147483647.
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

bool any_corner_on_monitors(const PersistedWindowState& rect, const std::vector<shell::Monitor>& monitors) {
  const std::int32_t right = saturating_add(rect.x, static_cast<std::int32_t>(rect.width));
  const std::int32_t bottom = saturating_add(rect.y, static_cast<std::int32_t>(rect.height));
  const std::array<std::array<std::int32_t, 2>, 4> corners = {
      {{rect.x, rect.y}, {right, rect.y}, {rect.x, bottom}, {right, bottom}}};
  for (const auto& m : monitors) {
    const std::int32_t left = m.position.x;
    const std::int32_t top = m.position.y;
    const std::int32_t m_right = saturating_add(left, static_cast<std::int32_t>(m.size.width));
    const std::int32_t m_bottom = saturating_add(top, static_cast<std::int32_t>(m.size.height));
    for (const auto& [cx, cy] : corners) {
      // On a 1920×1080 monitor at 0,0, x = 1919 lies on it and x = 1920 does not. An empty monitor
      // list gives false.
      if (left <= cx && cx < m_right && top <= cy && cy < m_bottom) return true;
    }
  }
  return false;
}

}  // namespace bv::app
