// Texts embedded by the build (bv_embed_text).
#include <gtest/gtest.h>

#include <string>

#include "base/build_config.hpp"
#include "bridge/page_bridge_script.hpp"

namespace bv {
namespace {

TEST(EmbeddedText, PageBridgeScriptHasTheVariantsValues) {
  const std::string script(bridge::page_bridge_script());
  // Empty only while the script does not exist yet.
  if (script.empty()) GTEST_SKIP() << "no page-bridge script yet";
  EXPECT_EQ(script.find("@@WEB_APP_ORIGIN@@"), std::string::npos);
  EXPECT_EQ(script.find("@@API_ORIGIN@@"), std::string::npos);
  EXPECT_EQ(script.find("@@LOCAL_ORIGIN@@"), std::string::npos);
  EXPECT_EQ(script.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace bv
