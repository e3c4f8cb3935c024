// The program a package manager installs and updates: the same product, with
// no updater in its configuration, so start-up never adds the update facility
// and never asks the release host.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "app/window_state_store.hpp"
#include "base/build_config.hpp"
#include "fake_platform.hpp"
#include "manifest/config.hpp"
#include "manifest/context.hpp"
#include "updates/updater.hpp"

namespace bv::app {
namespace {

TEST(PackageVariant, ConfigurationHasNoUpdaterAndTheSameProduct) {
  const auto context = manifest::build_app_context(manifest::make_builtin_page_assets());
  const auto& c = *context.configuration;
  EXPECT_EQ(c.facility("updater"), nullptr);
  EXPECT_FALSE(context.facility_config("updater").has_value());
  // No address or key of the release host is compiled in at all.
  EXPECT_TRUE(config::update_endpoint.empty());
  EXPECT_TRUE(config::update_pubkey.empty());
  // Everything else is the product's.
  ASSERT_NE(c.facility("deep-link"), nullptr);
  EXPECT_EQ(c.facility("deep-link")->dump(), R"({"desktop":{"schemes":["brenvolta"]}})");
  EXPECT_EQ(c.identifier, "com.brenvolta.desktop");
  EXPECT_EQ(c.version, std::string(config::version));
  EXPECT_EQ(config::web_app_origin, "https://app.brenvolta.de");
}

TEST(PackageVariant, SetupAddsNoUpdateFacility) {
  bv::testing::FakeShell shell(manifest::build_app_context(manifest::make_builtin_page_assets()));
  shell.builder().manage(WindowStateStore{});
  shell::AppHandle app = shell.build();
  // Setup stops at the build of `main`: the update facility, if any, comes before it.
  shell.platform().fail("create_window", "refused");
  ASSERT_FALSE(setup_app(app).has_value());
  EXPECT_FALSE(updates::get_updater(app).has_value());
}

}  // namespace
}  // namespace bv::app
