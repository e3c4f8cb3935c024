/*
 * Tests `create_child_window` on the startup fixture's application. `open` parses the text and
 * captures standard error around that one call only, so `err_` holds just its diagnostics. The
 * checks cover four things: labels of the form `child-<n>`; the main title, bridge script and
 * policy handlers on the single webview; the request's opener handle reaching that webview; and a
 * failed build that still uses up its number and logs the URL with its query redacted.
 */
#include <memory>

#include "app/child_windows.hpp"
#include "app/main_window_names.hpp"
#include "bridge/page_bridge_script.hpp"
#include "startup_fixture.hpp"

namespace bv::app::testing {
namespace {

using ::testing::ElementsAre;

class ChildWindows : public StartupTest {
 protected:
  std::optional<shell::Window> open(std::string_view text, shell::NewWindowFeatures features = {}) {
    auto url = url::parse(text);
    EXPECT_TRUE(url.has_value());
    ::testing::internal::CaptureStderr();
    // Starting and stopping the capture around this one call keeps setup output and other test
    // output out of `err_`.
    auto window = create_child_window(app_, *url, std::move(features));
    err_ = ::testing::internal::GetCapturedStderr();
    return window;
  }
  std::string err_;
};

// `substr(6)` skips the six characters of `child-`, so `child-12` gives 12.
std::uint64_t number_of(const std::string& label) { return std::stoull(label.substr(6)); }

TEST_F(ChildWindows, GetTheMainTitleTheBridgeScriptAndThePolicyHandlers) {
  shell::NewWindowFeatures features;
  features.position = shell::LogicalPosition{20, 30};
  features.size = shell::LogicalSize{640, 480};
  auto window = open("https://app.brenvolta.de/report", features);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->label().starts_with("child-"));
  auto* fake = fake_.window(window->label());
  ASSERT_NE(fake, nullptr);
  EXPECT_TRUE(fake->holds_one_webview);
  EXPECT_EQ(fake->builder.title, kWindowTitle);
  EXPECT_EQ(fake->builder.position, (shell::LogicalPosition{20, 30}));
  EXPECT_EQ(fake->builder.inner_size, (shell::LogicalSize{640, 480}));
  auto* view = fake_.webview(window->label());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->builder.url.value, "https://app.brenvolta.de/report");
  EXPECT_THAT(view->builder.init_scripts, ElementsAre(std::string(bridge::page_bridge_script())));
  EXPECT_TRUE(view->builder.on_navigation);
  EXPECT_TRUE(view->builder.may_load_in_place);
  EXPECT_TRUE(view->builder.on_new_window);
  EXPECT_TRUE(view->builder.on_download);
  EXPECT_EQ(err_, "");
}

TEST_F(ChildWindows, HandTheRequestsOpenerBackToTheBackend) {
  auto target = std::make_shared<shell::OpenerHandle::Target>();
  shell::NewWindowFeatures features;
  features.opener = shell::OpenerHandle(target);
  auto window = open("https://app.brenvolta.de/report", std::move(features));
  ASSERT_TRUE(window.has_value());
  auto* view = fake_.webview(window->label());
  ASSERT_NE(view, nullptr);
  // The webview's opener is checked by identity, so it must point to the very target the request
  // carried.
  EXPECT_EQ(view->opener.target(), target.get());
}

TEST_F(ChildWindows, AFailedBuildUsesUpItsNumberAndWritesARedactedLine) {
  auto first = open("https://app.brenvolta.de/a");
  ASSERT_TRUE(first.has_value());
  const auto n = number_of(first->label());

  fake_.fail("create_webview_window", "no window today");
  EXPECT_FALSE(open("https://app.brenvolta.de/b?token=secret#frag").has_value());
  // The query is replaced by `<redacted>` and the fragment does not appear at all.
  EXPECT_EQ(err_,
            "[desktop][window] Failed creating child window for https://app.brenvolta.de/b?<redacted>: "
            "no window today\n");
  fake_.clear_failures();

  auto third = open("https://app.brenvolta.de/c");
  ASSERT_TRUE(third.has_value());
  // The first window had number n and the failed one took n+1, so the next window gets n+2 and no
  // window n+1 exists.
  EXPECT_EQ(third->label(), "child-" + std::to_string(n + 2));
  EXPECT_EQ(fake_.window("child-" + std::to_string(n + 1)), nullptr);
}

}  // namespace
}  // namespace bv::app::testing
