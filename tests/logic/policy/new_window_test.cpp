// New-window requests of `content` (child windows) and of child windows
// (retargeted to `content`).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/new_window.hpp"
#include "policy/redact.hpp"
#include "policy_fixture.hpp"

namespace bv::policy {
namespace {

using test::capture;
using test::origin_plus;
using test::parsed;
using Kind = shell::NewWindowResponse::Kind;

class NewWindowRequests : public test::PolicyTest {
 protected:
  // Features whose opener reference the test can watch.
  shell::NewWindowFeatures features_with_opener(std::weak_ptr<void>& watch) {
    auto opener = std::make_shared<shell::OpenerHandle::Target>();
    watch = opener;
    shell::NewWindowFeatures features;
    features.position = shell::LogicalPosition{10, 20};
    features.size = shell::LogicalSize{300, 200};
    features.opener = shell::OpenerHandle(std::move(opener));
    return features;
  }
};

TEST_F(NewWindowRequests, ApplicationPagesFromContentOpenAChildWindow) {
  add_main_with_content();
  const url::Url url = parsed(origin_plus("/reports/7?output=pdf"));
  shell::NewWindowResponse response;
  const auto output = capture([&] {
    response = open_new_window_request(app(), url, {shell::LogicalPosition{10, 20}, shell::LogicalSize{300, 200}, {}});
  });
  ASSERT_EQ(response.kind, Kind::Create);
  ASSERT_TRUE(response.window);
  EXPECT_EQ(response.window->label(), "child-1");
  EXPECT_EQ(output.out,
            std::vector<std::string>{"[desktop][new-window] Opening internal window: " + redact_url_for_log(url)});
  EXPECT_TRUE(fake().opened_urls().empty());
  ASSERT_NE(fake().window("child-1"), nullptr);
}

TEST_F(NewWindowRequests, EveryApplicationHostCounts) {
  const std::vector<std::string> urls = {
      origin_plus("/a"),
      std::string(config::api_origin) + "/v1/export?output=pdf",
      "https://" + std::string(config::local_host) + "/index.html",
  };
  for (const auto& text : urls) {
    shell::NewWindowResponse response;
    (void)capture([&] { response = open_new_window_request(app(), parsed(text), {}); });
    EXPECT_EQ(response.kind, Kind::Create) << text;
  }
  EXPECT_TRUE(fake().opened_urls().empty());
}

TEST_F(NewWindowRequests, OtherPagesFromContentGoToTheDesktopAndOpenNoWindow) {
  const std::vector<std::string> urls = {"https://other.example/x", "about:blank",       "data:text/plain,hi",
                                        "blob:" + origin_plus("/9f2e"), "file:///etc/hosts", "x-other-app://run"};
  for (const std::string& text : urls) {
    const bool web_page = text.starts_with("https:");
    for (const auto gesture : {shell::UserGesture::No, shell::UserGesture::Yes}) {
      const std::string label = text + (gesture == shell::UserGesture::Yes ? " (gesture)" : " (no gesture)");
      fake().clear_calls();
      std::weak_ptr<void> opener;
      shell::NewWindowResponse response;
      const url::Url url = parsed(text);
      auto features = features_with_opener(opener);
      features.user_gesture = gesture;
      const auto output = capture([&] { response = open_new_window_request(app(), url, std::move(features)); });
      EXPECT_EQ(response.kind, Kind::Deny) << label;
      EXPECT_TRUE(opener.expired()) << label;  // the opener reference is released
      if (!web_page && gesture == shell::UserGesture::No) {
        // A page opening a window on its own starts no local program.
        EXPECT_TRUE(fake().calls().empty()) << label;
        EXPECT_TRUE(output.out.empty()) << label;
        EXPECT_EQ(output.err, std::vector<std::string>{"[desktop][external] Refused opening without a user gesture: " +
                                                       redact_url_for_log(url)})
            << label;
        continue;
      }
      EXPECT_EQ(fake().calls(), std::vector<std::string>{"open_with_system_handler " + url.href()}) << label;
      EXPECT_EQ(output.out,
                std::vector<std::string>{"[desktop][external] Opening in system browser: " + redact_url_for_log(url)})
          << label;
    }
  }
}

TEST_F(NewWindowRequests, ABlobOfTheApplicationIsNoApplicationPage) {
  shell::NewWindowResponse response;
  shell::NewWindowFeatures features;
  features.user_gesture = shell::UserGesture::Yes;
  (void)capture([&] { response = open_new_window_request(app(), parsed("blob:" + origin_plus("/9f2e")), features); });
  EXPECT_EQ(response.kind, Kind::Deny);
  EXPECT_EQ(fake().opened_urls().size(), 1u);
}

TEST_F(NewWindowRequests, AFailedChildWindowDeniesAfterTheLine) {
  fake().fail("create_webview_window", "no display");
  const url::Url url = parsed(origin_plus("/a"));
  shell::NewWindowResponse response;
  const auto output = capture([&] { response = open_new_window_request(app(), url, {}); });
  EXPECT_EQ(response.kind, Kind::Deny);
  EXPECT_EQ(output.out,
            std::vector<std::string>{"[desktop][new-window] Opening internal window: " + redact_url_for_log(url)});
  EXPECT_EQ(output.err.size(), 1u);  // child-window creation writes its own line
  EXPECT_TRUE(fake().opened_urls().empty());
}

TEST_F(NewWindowRequests, ApplicationPagesFromAChildLoadInContentAndFocusMain) {
  add_main_with_content();
  fake().window("main")->minimized = true;
  std::weak_ptr<void> opener;
  const std::string target = origin_plus("/projects/4");
  shell::NewWindowResponse response;
  const auto output =
      capture([&] { response = retarget_new_window_to_content(app(), parsed(target), features_with_opener(opener)); });
  EXPECT_EQ(response.kind, Kind::Deny);
  EXPECT_TRUE(opener.expired());
  EXPECT_TRUE(output.out.empty());
  EXPECT_EQ(fake().calls(), (std::vector<std::string>{"navigate content " + target, "unminimize_window main",
                                                      "show_window main", "focus_window main"}));
}

TEST_F(NewWindowRequests, AFailedNavigationOfContentStillFocusesMain) {
  add_main_with_content();
  fake().fail("navigate", "engine busy");
  shell::NewWindowResponse response;
  const auto output = capture([&] { response = retarget_new_window_to_content(app(), parsed(origin_plus("/")), {}); });
  EXPECT_EQ(response.kind, Kind::Deny);
  EXPECT_TRUE(output.out.empty());
  EXPECT_TRUE(output.err.empty());
  EXPECT_TRUE(fake().called("focus_window main"));
}

TEST_F(NewWindowRequests, WithoutContentAChildOnlyFocusesMain) {
  ASSERT_TRUE(app().build_window(shell::WindowBuilder("main")).has_value());
  fake().clear_calls();
  (void)capture([&] { (void)retarget_new_window_to_content(app(), parsed(origin_plus("/")), {}); });
  EXPECT_EQ(fake().calls_starting_with("navigate").size(), 0u);
  EXPECT_TRUE(fake().called("focus_window main"));
}

TEST_F(NewWindowRequests, OtherPagesFromAChildGoToTheDesktop) {
  add_main_with_content();
  std::weak_ptr<void> opener;
  shell::NewWindowResponse response;
  (void)capture([&] {
    response = retarget_new_window_to_content(app(), parsed("https://help.example/"), features_with_opener(opener));
  });
  EXPECT_EQ(response.kind, Kind::Deny);
  EXPECT_TRUE(opener.expired());
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"open_with_system_handler https://help.example/"});

  // Other schemes only with the user's gesture, as from content.
  fake().clear_calls();
  const auto refused = capture([&] { (void)retarget_new_window_to_content(app(), parsed("file:///etc/hosts"), {}); });
  EXPECT_TRUE(fake().calls().empty());
  EXPECT_EQ(refused.err,
            std::vector<std::string>{"[desktop][external] Refused opening without a user gesture: file:<redacted>"});
  shell::NewWindowFeatures clicked;
  clicked.user_gesture = shell::UserGesture::Yes;
  (void)capture([&] { (void)retarget_new_window_to_content(app(), parsed("file:///etc/hosts"), clicked); });
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"open_with_system_handler file:///etc/hosts"});
}

}  // namespace
}  // namespace bv::policy
