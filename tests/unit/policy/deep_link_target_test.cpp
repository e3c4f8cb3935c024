// The web application page that each form of product-scheme link opens.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_config.hpp"
#include "policy/deep_links.hpp"
#include "url/url.hpp"

namespace bv::policy {
namespace {

// The built-in web application origin, with what follows it.
std::string at_origin(std::string_view rest) { return std::string(config::web_app_origin) + std::string(rest); }

struct TargetCase {
  std::string link;
  std::string target;  // relative to the origin
};

const std::vector<TargetCase> kTargetCases = {
    // "open" with its "path" pair
    {"brenvolta://open?path=/timesheet", "/timesheet"},
    {"brenvolta://open?path=%2Freports%3Fyear%3D2024", "/reports?year=2024"},
    {"brenvolta://open?path=/a?b=c+d", "/a?b=c%20d"},  // "+" is a blank inside the value
    {"brenvolta://open?path=/a#top", "/a"},
    {"brenvolta://open?path=/a%23section", "/a#section"},
    {"brenvolta://open?x=1&path=/a&path=/b", "/a"},
    {"brenvolta://open?path=+/a", "/a"},
    {"brenvolta://open?path=%E2%80%83/a%E2%80%83", "/a"},  // Unicode white space is trimmed
    {"brenvolta://open/ignored?path=/a", "/a"},
    {"brenvolta://open", "/"},
    {"brenvolta://open?", "/"},
    {"brenvolta://open?path=", "/"},
    {"brenvolta://open?path=reports", "/"},
    {"brenvolta://open?path=//elsewhere.example/x", "/"},
    {"brenvolta://open?other=/a", "/"},
    // a backslash reads as "/" for the web application's scheme: never another host
    {"brenvolta://open?path=/\\evil.example/x", "/"},
    {"brenvolta://open?path=%2F%5Cevil.example", "/"},
    // nor a user name and password on the application's own host
    {"brenvolta://open?path=/%5Cuser:pw@@HOST@/x", "/"},
    {"brenvolta://open?path=/%5Cuser@@HOST@/x", "/"},
    {"brenvolta://open?path=/%5C:pw@@HOST@/x", "/"},
    // sign-in
    {"brenvolta://login?next=/x", "/authentication/login/?next=/x"},
    {"brenvolta://auth/anything", "/authentication/login/"},
    {"brenvolta://auth", "/authentication/login/"},
    {"brenvolta://login?", "/authentication/login/?"},
    // general forms
    {"brenvolta://projects/42?tab=time#notes", "/projects/42?tab=time"},
    {"brenvolta://settings", "/settings"},
    {"brenvolta://settings/", "/settings"},
    {"brenvolta://Open?path=/x", "/Open?path=/x"},
    {"BRENVOLTA://settings", "/settings"},
    {"brenvolta://x?a='b'", "/x?a=%27b%27"},
    {"brenvolta:/x?y=1", "/x?y=1"},
    {"brenvolta:///x", "/x"},
    {"brenvolta:x", "/"},
    {"brenvolta:", "/"},
};

// "@HOST@" in a link stands for the web application's host and port.
std::string with_host(std::string text) {
  const std::string origin(config::web_app_origin);
  const std::string host = origin.substr(origin.find("://") + 3);
  for (auto at = text.find("@HOST@"); at != std::string::npos; at = text.find("@HOST@")) text.replace(at, 6, host);
  return text;
}

TEST(DeepLinkTarget, MapsEveryFormOntoTheWebApplicationOrigin) {
  for (const auto& c : kTargetCases) {
    auto link = url::parse(with_host(c.link));
    ASSERT_TRUE(link.has_value()) << c.link;
    auto target = deep_link_target(*link);
    ASSERT_TRUE(target.has_value()) << c.link;
    EXPECT_EQ(target->href(), at_origin(c.target)) << c.link;
  }
}

TEST(DeepLinkTarget, NoneForOtherSchemes) {
  for (const char* text : {"https://app.example/x", "mailto:a@b.example", "about:blank"}) {
    auto link = url::parse(text);
    ASSERT_TRUE(link.has_value()) << text;
    EXPECT_FALSE(deep_link_target(*link).has_value()) << text;
  }
}

TEST(DeepLinkUrlsFromArgs, KeepsProductSchemeUrlsInOrder) {
  const std::vector<std::string> args = {
      "/usr/bin/brenvolta", "brenvolta://open?path=/a", "--flag", "https://example.org/", "not a url",
      "BRENVOLTA://settings", "", "brenvolta:/x",
  };
  std::vector<std::string> found;
  for (const auto& u : deep_link_urls_from_args(args)) found.push_back(u.href());
  EXPECT_EQ(found, (std::vector<std::string>{"brenvolta://open?path=/a", "brenvolta://settings", "brenvolta:/x"}));
}

TEST(DeepLinkUrlsFromArgs, TheProgramPathCountsLikeAnyArgument) {
  const auto urls = deep_link_urls_from_args({"brenvolta://settings"});
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].href(), "brenvolta://settings");
  EXPECT_TRUE(deep_link_urls_from_args({}).empty());
}

}  // namespace
}  // namespace bv::policy
