/*
 * Checks that titlebar_bounds puts a strip 40 tall at the origin and content_bounds puts the rest
 * below it at y 40. Both share one width, and the width and the content height are each kept at no
 * less than 1, even for zero, negative or NaN input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/main_window.hpp"

namespace bv::app {
namespace {

// Each row gives the window's logical width and height, then the expected shared width and content
// height; for 1280x840 the content is 840 - 40 = 800 tall.
struct LayoutCase {
  const char* name;
  double w, h;
  double title_width, content_height;
};

class LayoutBounds : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutBounds, PlacesTitleBarAboveContent) {
  const auto& c = GetParam();
  EXPECT_EQ(titlebar_bounds(c.w), (WebviewBounds{{0, 0}, {c.title_width, 40}}));
  EXPECT_EQ(content_bounds(c.w, c.h), (WebviewBounds{{0, 40}, {c.title_width, c.content_height}}));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Height 40.5 leaves 0.5, which is below the floor of 1, while 41.5 leaves 1.5; each row's name
// becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Table, LayoutBounds,
                         ::testing::Values(LayoutCase{"normal", 1280, 840, 1280, 800},
                                           LayoutCase{"fractional", 1280.5, 800.25, 1280.5, 760.25},
                                           LayoutCase{"zero_width", 0, 100, 1, 60},
                                           LayoutCase{"negative_width", -5, 100, 1, 60},
                                           LayoutCase{"h_41", 10, 41, 10, 1}, LayoutCase{"h_40", 10, 40, 10, 1},
                                           LayoutCase{"h_10", 10, 10, 10, 1},
                                           LayoutCase{"h_40_5", 10, 40.5, 10, 1},
                                           LayoutCase{"h_41_5", 10, 41.5, 10, 1.5},
                                           LayoutCase{"nan_width", kNaN, 100, 1, 60},
                                           LayoutCase{"nan_height", 10, kNaN, 10, 1}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bv::app
