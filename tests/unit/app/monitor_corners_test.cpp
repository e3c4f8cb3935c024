/*
 * Tests saturating_add, which clamps a 32-bit sum to the int32 range, and any_corner_on_monitors,
 * which reports whether any of a rectangle's four corners lies on some monitor. The corner table
 * covers half-open monitor bounds, an empty monitor list, several monitors and sums at the ends of
 * the range, where a wrapped corner would land on a monitor on the far side.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/monitor_corners.hpp"

namespace bv::app {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(SaturatingAdd, StopsAtTheRangeEnds) {
  EXPECT_EQ(saturating_add(1, 2), 3);
  EXPECT_EQ(saturating_add(-5, 3), -2);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(kMin, kMin), kMin);
  // kMax plus kMin is -1 and cannot overflow, so it comes through unclamped.
  EXPECT_EQ(saturating_add(kMax, kMin), -1);
}

// Builds a monitor with scale 1 whose top-left is x, y and whose size is w by h.
shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return shell::Monitor{"m", {x, y}, {w, h}, 1.0};
}

// rect holds x, y, width and height, followed by a flag that every row leaves false; on_monitor is
// the expected answer.
struct CornerCase {
  const char* name;
  PersistedWindowState rect;
  std::vector<shell::Monitor> monitors;
  bool on_monitor;
};

class Corners : public ::testing::TestWithParam<CornerCase> {};

TEST_P(Corners, FindsACornerOnAMonitor) {
  const auto& c = GetParam();
  EXPECT_EQ(any_corner_on_monitors(c.rect, c.monitors), c.on_monitor);
}

const std::vector<shell::Monitor> kOne = {monitor(0, 0, 1920, 1080)};

// In only_bottom_right_corner_on that corner is -700 + 800, -500 + 600 = 100, 100. In
// right_saturates, kMax - 10 + 100 stops at kMax rather than wrapping to kMin + 89, which would
// lie on the monitor at kMin. In huge_width_as_negative the width read as signed is -256, so the
// right edge is at -156, inside the monitor spanning -200 to -100.
INSTANTIATE_TEST_SUITE_P(
    Table, Corners,
    ::testing::Values(
        CornerCase{"inside", {100, 100, 800, 600, false}, kOne, true},
        CornerCase{"wholly_off", {3000, 3000, 800, 600, false}, kOne, false},
        CornerCase{"no_monitors", {100, 100, 800, 600, false}, {}, false},
        CornerCase{"only_bottom_right_corner_on", {-700, -500, 800, 600, false}, kOne, true},
        CornerCase{"top_left_on_left_top_edges", {0, 0, 5000, 5000, false}, kOne, true},
        // A corner on the right or bottom edge is not on the monitor; on the left or top edge it is.
        CornerCase{"right_edge_excluded", {1920, 100, 800, 600, false}, kOne, false},
        CornerCase{"bottom_edge_excluded", {100, 1080, 800, 600, false}, kOne, false},
        CornerCase{"right_corner_on_left_edge", {-800, 100, 800, 600, false}, kOne, true},
        CornerCase{"bottom_corner_on_top_edge", {100, -600, 800, 600, false}, kOne, true},
        CornerCase{"left_edge_included", {1920, 100, 800, 600, false}, {monitor(1920, 0, 1920, 1080)}, true},
        CornerCase{"second_monitor", {2000, 100, 800, 600, false}, {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)}, true},
        CornerCase{"negative_monitor", {-1000, 50, 800, 600, false}, {monitor(-1920, 0, 1920, 1080)}, true},
        // Corner sums saturate instead of wrapping to the far side.
        CornerCase{"right_saturates", {kMax - 10, 0, 100, 100, false}, {monitor(kMin, 0, 100, 1000)}, false},
        CornerCase{"saturated_corner_misses_saturated_edge", {kMax - 10, 0, 100, 100, false}, {monitor(kMax - 5, 0, 100, 100)}, false},
        CornerCase{"near_the_end_on_monitor", {kMax - 10, 0, 100, 100, false}, {monitor(kMax - 20, 0, 15, 100)}, true},
        CornerCase{"huge_width_as_negative", {100, 100, 0xFFFFFF00u, 600, false}, {monitor(-200, 0, 100, 1000)}, true},
        CornerCase{"bottom_saturates", {0, kMax - 1, 10, 10, false}, {monitor(0, kMin, 10, 10)}, false}),
    [](const ::testing::TestParamInfo<CornerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bv::app
