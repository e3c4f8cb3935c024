// Which URLs belong to the application.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/build_config.hpp"
#include "policy/navigation.hpp"
#include "url/url.hpp"

namespace bv::policy {
namespace {

std::string host_of(std::string_view origin) { return url::parse(origin)->host().value_or(""); }

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

struct AppUrlCase {
  std::string url;
  bool expected;
};

std::vector<AppUrlCase> app_url_cases() {
  const std::string web = host_of(config::web_app_origin);
  const std::string api = host_of(config::api_origin);
  const std::string local_host(config::local_host);
  const std::string local_scheme(config::local_scheme);
  return {
      {std::string(config::web_app_origin) + "/timesheet", true},
      {"https://" + upper(web) + "/", true},
      {"https://" + web + ":8443/x", true},
      {"http://" + web + "/", true},
      {"wss://" + web + "/socket", true},
      {"ftp://" + web + "/file", true},
      {"foo://" + upper(web) + "/x", true},  // opaque host, compared without case
      {"https://user:secret@" + web + "/", true},
      {"http://" + api + "/v1/x", true},
      {"https://" + local_host + "/titlebar.html", true},
      {local_scheme + "://" + local_host + "/index.html", true},
      {local_scheme + "://anything/else", true},
      {"https://sub." + web + "/", false},
      {"https://" + web + "./", false},
      {"https://" + web + ".evil.example/", false},
      {"https://evil.example/?" + web, false},
      {"blob:" + std::string(config::web_app_origin) + "/6d1c0a3e", false},
      {"data:text/plain,hello", false},
      {"about:blank", false},
      {"mailto:someone@" + web, false},
      {"https://" + std::string(config::idp_hosts[0]) + "/", false},
  };
}

TEST(IsAppUrl, JudgesTheHostWhateverTheSchemeAndPort) {
  for (const auto& c : app_url_cases()) {
    auto parsed = url::parse(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(is_app_url(*parsed), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace bv::policy
