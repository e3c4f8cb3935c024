// The navigation policy of `content` and child windows, and the hand-off to
// the desktop's default handler.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/navigation.hpp"
#include "policy/redact.hpp"
#include "policy_fixture.hpp"

namespace bv::policy {
namespace {

using test::capture;
using test::origin_plus;
using test::parsed;
using test::ScopedEnv;
using shell::UserGesture;

constexpr const char* kOauthVar = "BRENVOLTA_OAUTH_EXTERNAL";

class NavigationPolicy : public test::PolicyTest {};

TEST_F(NavigationPolicy, LoadsApplicationPagesAndInnerSchemesInPlaceSilently) {
  const std::string web = test::host_of(config::web_app_origin);
  const std::string api = test::host_of(config::api_origin);
  const std::string local_host(config::local_host);
  std::string upper_web = web;
  for (char& c : upper_web) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> urls = {
      origin_plus("/timesheet?x=1"),
      "https://" + upper_web + "/",
      "https://" + web + ":8443/a",
      "http://" + api + "/v1/report",
      "https://" + api + "/v1/report?output=pdf",
      "https://user:secret@" + web + "/",
      "http://" + local_host + "/titlebar.html",
      "https://" + local_host + "/index.html",
      std::string(config::local_scheme) + "://" + local_host + "/spike.html",
      "about:blank",
      "blob:" + origin_plus("/3b7c"),
      "data:text/csv,a;b",
  };
  for (const std::string& text : urls) {
    bool allowed = false;
    const auto output = capture([&] { allowed = is_navigation_allowed(app(), parsed(text), UserGesture::No); });
    EXPECT_TRUE(allowed) << text;
    EXPECT_TRUE(output.out.empty()) << text;
    EXPECT_TRUE(output.err.empty()) << text;
  }
  EXPECT_TRUE(fake().opened_urls().empty());
}

TEST_F(NavigationPolicy, HandsEveryOtherPageToTheDesktop) {
  const std::string web = test::host_of(config::web_app_origin);
  struct Case {
    std::string url;
    bool needs_gesture;  // its handler is some other local program
  };
  const std::vector<Case> cases = {
      {"https://sub." + web + "/", false},
      {"https://" + web + "./", false},
      {"https://evil.example/?next=" + web, false},
      {"http://127.0.0.2:8080/page", false},
      {"mailto:support@example.org?subject=Hi", false},
      {"tel:+4930123456", false},
      {"file:///etc/hosts", true},
      {"brenvolta://open?path=/x", true},
      {"ftp://" + web + "/file", true},
      {"ws://" + web + "/socket", true},
      {"x-other-app://run?args=--delete", true},
  };
  for (const auto& c : cases) {
    for (const auto gesture : {UserGesture::No, UserGesture::Yes}) {
      const url::Url url = parsed(c.url);
      const std::string label = c.url + (gesture == UserGesture::Yes ? " (gesture)" : " (no gesture)");
      fake().clear_calls();
      bool allowed = true;
      const auto output = capture([&] { allowed = is_navigation_allowed(app(), url, gesture); });
      EXPECT_FALSE(allowed) << label;
      if (c.needs_gesture && gesture == UserGesture::No) {
        // Refused: one line, nothing opened.
        EXPECT_TRUE(output.out.empty()) << label;
        EXPECT_EQ(output.err, std::vector<std::string>{"[desktop][external] Refused opening without a user gesture: " +
                                                       redact_url_for_log(url)})
            << label;
        EXPECT_TRUE(fake().calls().empty()) << label;
        continue;
      }
      EXPECT_EQ(output.out,
                std::vector<std::string>{"[desktop][external] Opening in system browser: " + redact_url_for_log(url)})
          << label;
      EXPECT_TRUE(output.err.empty()) << label;
      // The handler gets the whole URL, not the redacted form.
      EXPECT_EQ(fake().calls(), std::vector<std::string>{"open_with_system_handler " + url.href()}) << label;
    }
  }
}

TEST_F(NavigationPolicy, TheRefusalLineNeverShowsMoreThanTheScheme) {
  const url::Url url = parsed("file:///home/me/secret%20plans.txt");
  const auto output = capture([&] { open_in_system_browser(app(), url, UserGesture::No); });
  EXPECT_EQ(output.err, std::vector<std::string>{"[desktop][external] Refused opening without a user gesture: file:<redacted>"});
  EXPECT_TRUE(fake().opened_urls().empty());
}

TEST_F(NavigationPolicy, NeverWritesCredentialsOrQueries) {
  const url::Url url = parsed("https://user:secret@other.example/path?token=abc#frag");
  const auto output = capture([&] { (void)is_navigation_allowed(app(), url, UserGesture::No); });
  ASSERT_EQ(output.out.size(), 1u);
  EXPECT_EQ(output.out[0], "[desktop][external] Opening in system browser: https://other.example/path?<redacted>");
  EXPECT_EQ(fake().opened_urls(), std::vector<std::string>{"https://user:secret@other.example/path?token=abc#frag"});
}

TEST_F(NavigationPolicy, ReportsAFailingDefaultHandler) {
  fake().fail("open_with_system_handler", "no handler for it");
  const url::Url url = parsed("https://other.example/a?b=c");
  bool allowed = true;
  const auto output = capture([&] { allowed = is_navigation_allowed(app(), url, UserGesture::No); });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(output.out,
            std::vector<std::string>{"[desktop][external] Opening in system browser: https://other.example/a?<redacted>"});
  EXPECT_EQ(output.err, std::vector<std::string>{
                            "[desktop][external] Failed opening https://other.example/a?<redacted>: no handler for it"});
}

struct IdpCase {
  std::optional<std::string> variable;
  bool in_webview;
};

TEST_F(NavigationPolicy, IdentityProviderPagesStayInsideUnlessTheVariableIsExactlyOne) {
  const std::vector<IdpCase> cases = {
      {std::nullopt, true}, {"", true},    {"0", true},    {" 1", true},  {"1 ", true},
      {"true", true},       {"yes", true}, {"\xff", true}, {"11", true},  {"1", false},
  };
  for (const std::string_view host : config::idp_hosts) {
    const url::Url url = parsed("https://" + std::string(host) + "/oauth2/authorize?client_id=x");
    for (const auto& c : cases) {
      ScopedEnv env(kOauthVar, c.variable);
      fake().clear_calls();
      bool allowed = !c.in_webview;
      const auto output = capture([&] { allowed = is_navigation_allowed(app(), url, UserGesture::No); });
      const std::string label = std::string(host) + " with " + c.variable.value_or("(unset)");
      EXPECT_EQ(allowed, c.in_webview) << label;
      const std::string expected_line =
          c.in_webview ? "[desktop][nav] Allowing OAuth IdP in-webview: " + redact_url_for_log(url)
                       : "[desktop][external] Opening in system browser: " + redact_url_for_log(url);
      EXPECT_EQ(output.out, std::vector<std::string>{expected_line}) << label;
      EXPECT_EQ(fake().calls_starting_with("open_with_system_handler ").size(), c.in_webview ? 0u : 1u) << label;
    }
  }
}

TEST_F(NavigationPolicy, ReadsTheVariableAfreshAtEveryNavigation) {
  const url::Url url = parsed("https://" + std::string(config::idp_hosts[0]) + "/");
  {
    ScopedEnv env(kOauthVar, "1");
    EXPECT_FALSE(on_navigation_request(app(), url, UserGesture::No));
  }
  {
    ScopedEnv env(kOauthVar, std::nullopt);
    const auto output = capture([&] { EXPECT_TRUE(on_navigation_request(app(), url, UserGesture::No)); });
    EXPECT_EQ(output.out.size(), 1u);
  }
  // Each navigation writes its own line.
  const auto output = capture([&] {
    EXPECT_TRUE(on_navigation_request(app(), url, UserGesture::No));
    EXPECT_TRUE(on_navigation_request(app(), url, UserGesture::No));
  });
  EXPECT_EQ(output.out.size(), 2u);
}

TEST_F(NavigationPolicy, SubdomainsOfIdentityProvidersAreForeign) {
  const url::Url url = parsed("https://evil." + std::string(config::idp_hosts[0]) + "/");
  bool allowed = true;
  (void)capture([&] { allowed = is_navigation_allowed(app(), url, UserGesture::No); });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(fake().opened_urls().size(), 1u);
}

TEST_F(NavigationPolicy, TheSilentCheckGivesThePolicysAnswerWithoutOutputOrHandOff) {
  const std::string web = test::host_of(config::web_app_origin);
  const std::string idp = "https://" + std::string(config::idp_hosts[0]) + "/authorize";
  struct Case {
    std::string url;
    std::optional<std::string> oauth_external;
  };
  const std::vector<Case> cases = {
      {origin_plus("/timesheet"), std::nullopt},
      {"http://" + test::host_of(config::api_origin) + "/v1", std::nullopt},
      {std::string(config::local_scheme) + "://" + std::string(config::local_host) + "/titlebar.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/plain,x", std::nullopt},
      {idp, std::nullopt},
      {idp, "1"},
      {"http://evil.example/landing", std::nullopt},
      {"https://sub." + web + "/", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"x-other-app://run", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kOauthVar, c.oauth_external);
    const url::Url url = parsed(c.url);
    bool expected = false;
    (void)capture([&] { expected = is_navigation_allowed(app(), url, UserGesture::Yes); });
    fake().clear_calls();
    bool silent = !expected;
    const auto output = capture([&] { silent = may_load_in_place(url); });
    EXPECT_EQ(silent, expected) << c.url;
    EXPECT_TRUE(output.out.empty()) << c.url;
    EXPECT_TRUE(output.err.empty()) << c.url;
    EXPECT_TRUE(fake().calls().empty()) << c.url;
  }
}

TEST_F(NavigationPolicy, TheHandlerOfAWebviewAnswersWithThePolicy) {
  add_main_with_content();
  auto& content = *fake().webview("content");
  content.builder.on_navigation = [app = app()](const url::Url& url, UserGesture gesture) {
    return on_navigation_request(app, url, gesture);
  };
  (void)capture([&] {
    EXPECT_TRUE(fake().fire_navigation("content", origin_plus("/reports")));
    EXPECT_FALSE(fake().fire_navigation("content", "https://elsewhere.example/"));
    // The gesture the shell reports reaches the hand-off.
    EXPECT_FALSE(fake().fire_navigation("content", "x-other-app://a"));
    EXPECT_FALSE(fake().fire_navigation("content", "x-other-app://b", UserGesture::Yes));
  });
  EXPECT_EQ(fake().webview("content")->url, origin_plus("/reports"));
  EXPECT_EQ(fake().opened_urls(), (std::vector<std::string>{"https://elsewhere.example/", "x-other-app://b"}));
}

}  // namespace
}  // namespace bv::policy
