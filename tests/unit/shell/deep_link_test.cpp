// The deep-link facility: the start link, later command lines and the event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "shell/facilities/deep_link.hpp"

namespace bv::shell {
namespace {

// The one scheme these tests accept; the fake shell's context is expected to list exactly this, as
// checked below.
const std::vector<std::string> kSchemes = {"brenvolta"};

TEST(DeepLinkStart, ExactlyOneArgumentOfAListedScheme) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;  // href of the start link
  };
  // The cases show the rules: exactly one argument after the program name, a scheme compared
  // without case and written lower case in the href, a link without "//" allowed, and no other
  // scheme, not even one that starts with a listed one.
  const std::vector<Case> cases = {
      {{"/usr/bin/brenvolta", "brenvolta://open?path=/timesheet"}, "brenvolta://open?path=/timesheet"},
      {{"/usr/bin/brenvolta", "BRENVOLTA://login"}, "brenvolta://login"},
      {{"/usr/bin/brenvolta", "brenvolta:x"}, "brenvolta:x"},
      {{"/usr/bin/brenvolta"}, std::nullopt},
      {{"/usr/bin/brenvolta", "brenvolta://a", "brenvolta://b"}, std::nullopt},
      {{"/usr/bin/brenvolta", "https://app.example/"}, std::nullopt},
      {{"/usr/bin/brenvolta", "not a url"}, std::nullopt},
      {{"/usr/bin/brenvolta", "brenvolta-x://open"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto urls = deep_link_start_urls(c.args, kSchemes);
    // The message names the argument after the program path, or nothing when there is none.
    ASSERT_EQ(urls.has_value(), c.link.has_value()) << (c.args.size() > 1 ? c.args[1] : "");
    if (urls) {
      ASSERT_EQ(urls->size(), 1u);
      EXPECT_EQ(urls->front().href(), *c.link);
    }
  }
}

TEST(DeepLinkFacility, TakesItsSchemesFromTheContext) {
  testing::FakeShell shell;
  // The plugin takes its schemes from the shell context, not from its arguments.
  shell.builder().plugin(deep_link_plugin());
  AppHandle app = shell.build();
  const DeepLink* deep_link = app.try_state<DeepLink>();
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(deep_link->schemes(), kSchemes);
  // The test program was started without a link.
  const auto current = deep_link_current_urls(app);
  ASSERT_TRUE(current.has_value());
  // The outer result succeeds because the facility is present; the inner optional is empty because
  // no start link was given.
  EXPECT_FALSE(current->has_value());
}

TEST(DeepLinkFacility, LaterStartRaisesTheEventWhileHoldingItsLock) {
  testing::FakeShell shell;
  shell.builder().plugin(deep_link_plugin());
  AppHandle app = shell.build();
  std::vector<std::string> payloads;
  deep_link_on_open_url(app, [&](std::string_view payload) { payloads.emplace_back(payload); });

  // The space in the query is percent-encoded in the href, and the event payload is a JSON array
  // holding that href.
  deep_link_handle_args(app, {"/usr/bin/brenvolta", "brenvolta://open?path=%2Fa b"});
  // These three calls raise nothing: no link, two arguments after the program, and an unlisted
  // scheme.
  deep_link_handle_args(app, {"/usr/bin/brenvolta"});
  deep_link_handle_args(app, {"/usr/bin/brenvolta", "brenvolta://x", "extra"});
  deep_link_handle_args(app, {"/usr/bin/brenvolta", "mailto:a@b.example"});
  ASSERT_EQ(payloads, (std::vector<std::string>{R"(["brenvolta://open?path=%2Fa%20b"])"}));
  const auto current = deep_link_current_urls(app);
  ASSERT_TRUE(current.has_value() && current->has_value());
  // The accepted link also becomes the current one.
  EXPECT_EQ((*current)->front().href(), "brenvolta://open?path=%2Fa%20b");
}

TEST(DeepLinkFacility, MissingFacilityIsAnError) {
  testing::FakeShell shell;
  AppHandle app = shell.build();
  // Without the plugin the query fails, and handling arguments neither raises an event nor fails.
  EXPECT_FALSE(deep_link_current_urls(app).has_value());
  deep_link_handle_args(app, {"p", "brenvolta://x"});  // nothing happens
}

}  // namespace
}  // namespace bv::shell
