// Which webview, on which page, may invoke which command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_config.hpp"
#include "manifest/context.hpp"

namespace bv::manifest {
namespace {

const ApplicationContext& context() {
  // The function-local static builds the context once, on first use, and every test in this file
  // shares it.
  static const ApplicationContext c = build_app_context(make_builtin_page_assets());
  return c;
}

// Who gets a command.
enum class Reach {
  TitlebarOnly,  // "titlebar" on its local page
  ContentOnly,   // "content" and child windows, on local and web-app pages
  Everywhere,    // both of the above
  // Refused to every webview on every page, whatever its window.
  Nobody,
};

struct CommandCase {
  std::string key;
  Reach reach;
};

// The near-miss spellings require exact matching: no case folding, trimming, hyphen or underscore
// swapping, prefix dropping or prefix matching. The empty key must be refused too.
const std::vector<CommandCase>& commands() {
  static const std::vector<CommandCase> cases = {
      // The program's own commands.
      {"nav_back", Reach::TitlebarOnly},
      {"nav_forward", Reach::TitlebarOnly},
      {"nav_home", Reach::TitlebarOnly},
      {"nav_reload", Reach::TitlebarOnly},
      {"toggle_maximize_main", Reach::TitlebarOnly},
      {"toggle_sidebar", Reach::TitlebarOnly},
      {"print_current_window", Reach::Everywhere},
      {"download_api_pdf", Reach::ContentOnly},
      {"open_external_url", Reach::ContentOnly},
      {"save_blob_download", Reach::ContentOnly},
      {"spike_log", Reach::ContentOnly},
      // The window module's title-bar commands.
      {"plugin:window|start_dragging", Reach::TitlebarOnly},
      {"plugin:window|toggle_maximize", Reach::TitlebarOnly},
      // The shell's default commands, one or more per module.
      {"plugin:app|version", Reach::Everywhere},
      {"plugin:app|shell_version", Reach::Everywhere},
      {"plugin:event|listen", Reach::Everywhere},
      {"plugin:event|emit_to", Reach::Everywhere},
      {"plugin:image|rgba", Reach::Everywhere},
      {"plugin:menu|set_as_windows_menu_for_nsapp", Reach::Everywhere},
      {"plugin:path|resolve_directory", Reach::Everywhere},
      {"plugin:resources|close", Reach::Everywhere},
      {"plugin:tray|show_menu", Reach::Everywhere},
      {"plugin:webview|webview_size", Reach::Everywhere},
      {"plugin:window|internal_toggle_maximize", Reach::Everywhere},
      {"plugin:window|is_maximized", Reach::Everywhere},
      {"plugin:window|title", Reach::Everywhere},
      // Window commands outside the default set and the title-bar grants.
      {"plugin:window|close", Reach::Nobody},
      {"plugin:window|minimize", Reach::Nobody},
      {"plugin:window|set_size", Reach::Nobody},
      // Facilities that no capability grants.
      {"plugin:deep-link|get_current", Reach::Nobody},
      {"plugin:dialog|open", Reach::Nobody},
      {"plugin:dialog|save", Reach::Nobody},
      {"plugin:opener|open_url", Reach::Nobody},
      {"plugin:updater|check", Reach::Nobody},
      // Misspelt, wrongly cased or otherwise altered names.
      {"nav_bak", Reach::Nobody},
      {"Nav_back", Reach::Nobody},
      {"NAV_BACK", Reach::Nobody},
      {"nav-back", Reach::Nobody},
      {"allow-nav-back", Reach::Nobody},
      {"save_blob_download ", Reach::Nobody},
      {"Print_current_window", Reach::Nobody},
      {"plugin:window|Start_dragging", Reach::Nobody},
      {"plugin:Window|start_dragging", Reach::Nobody},
      {"plugin:window|start-dragging", Reach::Nobody},
      {"window|start_dragging", Reach::Nobody},
      {"plugin:app|versions", Reach::Nobody},
      {"plugin:core:app|version", Reach::Nobody},
      {"", Reach::Nobody},
  };
  return cases;
}

// Each look-alike changes one part of the web-app origin (scheme, port or host), or sends the
// local origin through the remote path.
enum class Page { Local, WebApp, Foreign, AppHostOverHttp, AppHostOtherPort, AppSubdomain, LocalUrlAsRemote };

struct PageCase {
  Page page;
  CallingPage calling;
};

std::string web_app(std::string_view rest) { return std::string(config::web_app_origin) + std::string(rest); }

std::vector<PageCase> pages() {
  const std::string local_origin = std::string(config::local_scheme) + "://" + std::string(config::local_host);
  std::string http_origin = std::string(config::web_app_origin);
  http_origin.replace(0, http_origin.find(':'), "http");
  const auto host_start = web_app("").find("//") + 2;
  // Takes everything after "//" as the host and uses it to build the other-port and subdomain
  // look-alikes.
  const std::string host = web_app("").substr(host_start);
  // Only Local and WebApp pages may ever be admitted; the foreign entries include about:blank and
  // text that is not a URL at all.
  return {
      {Page::Local, CallingPage::local(local_origin + "/titlebar.html")},
      {Page::Local, CallingPage::local(local_origin + "/index.html")},
      {Page::WebApp, CallingPage::remote(web_app("/"))},
      {Page::WebApp, CallingPage::remote(web_app("/projects/7/report?from=2024-01-01#totals"))},
      {Page::WebApp, CallingPage::remote(web_app("/?"))},
      {Page::Foreign, CallingPage::remote("https://login.microsoftonline.com/common/oauth2/authorize")},
      {Page::Foreign, CallingPage::remote("https://example.org/")},
      {Page::Foreign, CallingPage::remote("about:blank")},
      {Page::Foreign, CallingPage::remote("not a url")},
      {Page::AppHostOverHttp, CallingPage::remote(http_origin + "/")},
      {Page::AppHostOtherPort, CallingPage::remote("https://" + host + ":8443/")},
      {Page::AppSubdomain, CallingPage::remote("https://evil." + host + "/")},
      {Page::LocalUrlAsRemote, CallingPage::remote(local_origin + "/index.html")},
  };
}

// This is the rule the authority must match: titlebar only on local pages, and content or any
// child-* webview on local or web-app pages. The window label plays no part.
bool expected(Reach reach, std::string_view webview, Page page) {
  const bool titlebar = webview == "titlebar";
  const bool content_like = webview == "content" || webview.starts_with("child-");
  const bool local = page == Page::Local;
  const bool on_app = local || page == Page::WebApp;
  switch (reach) {
    case Reach::TitlebarOnly: return titlebar && local;
    case Reach::ContentOnly: return content_like && on_app;
    case Reach::Everywhere: return (titlebar && local) || (content_like && on_app);
    case Reach::Nobody: return false;
  }
  return false;
}

TEST(Admission, MatrixOfWebviewWindowPageAndCommand) {
  // Near-misses such as "Content", "contentx", "titlebar2" and "xchild-1" must be refused, while
  // "child-" with nothing after the hyphen counts as a child webview.
  const std::vector<std::string> webviews = {"titlebar", "content", "child-1", "child-", "child-23",
                                             "other",    "Content", "contentx", "Titlebar", "titlebar2",
                                             "xchild-1", ""};
  // Several window labels, including a webview label reused as a window label, show that the
  // window never changes the outcome.
  const std::vector<std::string> windows = {"main", "child-1", "titlebar", "other"};
  const auto& authority = *context().command_authority;
  int admitted = 0;
  for (const auto& command : commands()) {
    for (const auto& webview : webviews) {
      for (const auto& window : windows) {
        for (const auto& page : pages()) {
          const bool want = expected(command.reach, webview, page.page);
          const auto grants = authority.check_command_access(command.key, window, webview, page.calling);
          EXPECT_EQ(grants.has_value(), want)
              << "key=\"" << command.key << "\" webview=" << webview << " window=" << window
              << " page=" << page.calling.url << (page.calling.kind == CallingPage::Kind::Local ? " (local)" : "");
          // The detailed check and the yes/no check must agree with each other as well as with the
          // rule.
          EXPECT_EQ(authority.admits(command.key, window, webview, page.calling), want);
          if (grants) {
            // Every admitted call comes with at least one matching grant.
            EXPECT_FALSE(grants->empty());
            ++admitted;
          }
        }
      }
    }
  }
  // Guards against a vacuous pass in which every combination is refused.
  EXPECT_GT(admitted, 0);
}

TEST(Admission, GrantsComeBackInTableOrderAndOnlyThoseThatMatch) {
  const auto& authority = *context().command_authority;
  // print_current_window has three grants, but from the titlebar on a local page only the titlebar
  // grant matches.
  const auto titlebar = authority.check_command_access("print_current_window", "main", "titlebar",
                                                       CallingPage::local("x"));
  ASSERT_TRUE(titlebar);
  ASSERT_EQ(titlebar->size(), 1u);
  EXPECT_EQ(titlebar->front().webview_patterns.at(0).text(), "titlebar");

  const auto remote = authority.check_command_access("print_current_window", "child-2", "child-2",
                                                     CallingPage::remote(web_app("/a")));
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ(remote->front().page_context.kind, PageContext::Kind::Remote);
  EXPECT_EQ(remote->front().page_context.remote->text, web_app("/*"));
}

TEST(Admission, RejectionText) {
  // The key is quoted into the message unchanged.
  EXPECT_EQ(acl_rejection_text("nav_bak"), "Command nav_bak not allowed by ACL");
  EXPECT_EQ(acl_rejection_text("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");
}

TEST(Admission, AuthorityWithoutDataRefusesEverything) {
  // A default-constructed authority has no table, and it refuses even a command that the real
  // table admits.
  const CommandAuthority empty;
  EXPECT_FALSE(empty.admits("nav_back", "main", "titlebar", CallingPage::local()));
}

}  // namespace
}  // namespace bv::manifest
