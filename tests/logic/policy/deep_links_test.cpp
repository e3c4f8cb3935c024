// Deep links reaching the running program: at start, through the facility's
// event and from later starts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/deep_links.hpp"
#include "policy/redact.hpp"
#include "policy_fixture.hpp"

namespace bv::policy {
namespace {

using test::capture;
using test::origin_plus;
using test::parsed;

class DeepLinks : public test::PolicyTest {
 protected:
  // What setup does: the facility's event goes to on_open_url_event.
  void listen_for_links() {
    shell::deep_link_on_open_url(app(), [app = app()](std::string_view payload) { on_open_url_event(app, payload); });
  }
  std::vector<std::string> navigations() { return fake().calls_starting_with("navigate content "); }
  std::size_t focuses() { return fake().count_calls("focus_window main"); }
};

TEST_F(DeepLinks, NavigatesContentAndFocusesMainPerLink) {
  add_main_with_content();
  std::vector<url::Url> links = {parsed("brenvolta://open?path=/timesheet&token=x"), parsed("brenvolta://settings")};
  const auto output = capture([&] { handle_deep_links(app(), links); });
  EXPECT_EQ(output.out, (std::vector<std::string>{
                            "[desktop][deep-link] Received: brenvolta://open?<redacted>",
                            "[desktop][deep-link] Navigating to " + origin_plus("/timesheet"),
                            "[desktop][deep-link] Received: brenvolta://settings",
                            "[desktop][deep-link] Navigating to " + origin_plus("/settings"),
                        }));
  EXPECT_EQ(navigations(), (std::vector<std::string>{"navigate content " + origin_plus("/timesheet"),
                                                     "navigate content " + origin_plus("/settings")}));
  EXPECT_EQ(focuses(), 2u);
}

TEST_F(DeepLinks, RedactsTheTargetInTheLine) {
  add_main_with_content();
  const auto output = capture([&] { handle_deep_links(app(), {parsed("brenvolta://login?next=/x")}); });
  ASSERT_EQ(output.out.size(), 2u);
  EXPECT_EQ(output.out[1], "[desktop][deep-link] Navigating to " + origin_plus("/authentication/login/?<redacted>"));
  EXPECT_EQ(navigations(),
            std::vector<std::string>{"navigate content " + origin_plus("/authentication/login/?next=/x")});
}

TEST_F(DeepLinks, WithoutContentOnlyFocusesMain) {
  ASSERT_TRUE(app().build_window(shell::WindowBuilder("main")).has_value());
  fake().clear_calls();
  const auto output = capture([&] { handle_deep_links(app(), {parsed("brenvolta://settings")}); });
  EXPECT_EQ(output.out, std::vector<std::string>{"[desktop][deep-link] Received: brenvolta://settings"});
  EXPECT_TRUE(navigations().empty());
  EXPECT_EQ(focuses(), 1u);
}

TEST_F(DeepLinks, ALinkOfAnotherSchemeIsOnlyReported) {
  add_main_with_content();
  const auto output = capture([&] { handle_deep_links(app(), {parsed("https://other.example/a?b=c")}); });
  EXPECT_EQ(output.out, std::vector<std::string>{"[desktop][deep-link] Received: https://other.example/a?<redacted>"});
  EXPECT_TRUE(fake().calls().empty());
}

TEST_F(DeepLinks, AnEmptyListDoesNothing) {
  add_main_with_content();
  const auto output = capture([&] { handle_deep_links(app(), {}); });
  EXPECT_TRUE(output.out.empty());
  EXPECT_TRUE(fake().calls().empty());
}

TEST_F(DeepLinks, AFailedNavigationIsIgnored) {
  add_main_with_content();
  fake().fail("navigate", "engine busy");
  const auto output = capture([&] { handle_deep_links(app(), {parsed("brenvolta://settings")}); });
  EXPECT_EQ(output.out.size(), 2u);
  EXPECT_TRUE(output.err.empty());
  EXPECT_EQ(focuses(), 1u);
}

TEST_F(DeepLinks, TheEventPayloadIsAnArrayOfUrls) {
  add_main_with_content();
  (void)capture([&] { on_open_url_event(app(), R"(["brenvolta://a", "brenvolta://b"] )"); });
  EXPECT_EQ(navigations(), (std::vector<std::string>{"navigate content " + origin_plus("/a"),
                                                     "navigate content " + origin_plus("/b")}));
}

TEST_F(DeepLinks, AnUnreadablePayloadDoesNothing) {
  add_main_with_content();
  for (const char* payload : {"[]", R"("brenvolta://a")", R"(["not a url"])", R"(["brenvolta://a", 1])",
                              R"(["brenvolta://a"] x)", R"({"url":"brenvolta://a"})", "", "[", "null"}) {
    fake().clear_calls();
    const auto output = capture([&] { on_open_url_event(app(), payload); });
    EXPECT_TRUE(output.out.empty()) << payload;
    EXPECT_TRUE(fake().calls().empty()) << payload;
  }
}

TEST_F(DeepLinks, ALaterStartWithOneLinkIsHandledTwice) {
  add_main_with_content();
  listen_for_links();
  const auto output =
      capture([&] { on_second_instance(app(), {"/usr/bin/brenvolta", "brenvolta://projects/42"}, "/home/u"); });
  const std::vector<std::string> one = {"[desktop][deep-link] Received: brenvolta://projects/42",
                                        "[desktop][deep-link] Navigating to " + origin_plus("/projects/42")};
  std::vector<std::string> twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  EXPECT_EQ(output.out, twice);
  EXPECT_EQ(navigations().size(), 2u);
  EXPECT_EQ(focuses(), 2u);
}

TEST_F(DeepLinks, ALaterStartWithALinkAmongOtherArgumentsIsHandledOnce) {
  add_main_with_content();
  listen_for_links();
  (void)capture(
      [&] { on_second_instance(app(), {"/usr/bin/brenvolta", "--verbose", "BRENVOLTA://settings"}, "/tmp"); });
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate content " + origin_plus("/settings")});
  EXPECT_EQ(focuses(), 1u);
}

TEST_F(DeepLinks, ALaterStartWithoutALinkFocusesMain) {
  add_main_with_content();
  listen_for_links();
  const auto output = capture([&] { on_second_instance(app(), {"/usr/bin/brenvolta", "https://x.example/"}, "/"); });
  EXPECT_TRUE(output.out.empty());
  EXPECT_TRUE(navigations().empty());
  EXPECT_EQ(focuses(), 1u);
}

}  // namespace
}  // namespace bv::policy
