// The program's page commands against the fake shell, admission included.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_config.hpp"
#include "bridge/command_handler.hpp"
#include "fake_platform.hpp"
#include "shell/facilities/opener.hpp"

namespace bv::bridge {
namespace {

using testing::InvokeAnswer;
using json = nlohmann::json;

// Joins the built-in web app origin with a path, e.g. at_origin("/") is the app's home URL.
std::string at_origin(std::string_view rest) { return std::string(config::web_app_origin) + std::string(rest); }

// Runs body with stdout captured by gtest and splits the capture on newlines, so a final line
// without a newline still counts.
std::vector<std::string> captured_stdout_lines(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  std::istringstream in(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Commands : public ::testing::Test {
 protected:
  // The opener plugin is installed before the handler, and the handle is built only after both are
  // registered, so open_external_url has its opener.
  void SetUp() override {
    shell_.builder().plugin(shell::opener_plugin());
    shell_.builder().invoke_handler(handle_command);
    app_.emplace(shell_.build());
  }

  void add_main() {
    auto main = app().build_window(shell::WindowBuilder("main"));
    ASSERT_TRUE(main.has_value()) << main.error();
  }
  void add_webview(const std::string& label, const std::string& url) {
    auto main = app().find_window("main");
    ASSERT_TRUE(main.has_value());
    auto view = main->add_child_webview(shell::WebviewBuilder(label, shell::WebviewUrl::external(url)), {0, 0},
                                        {100, 100});
    ASSERT_TRUE(view.has_value()) << view.error();
  }
  // Calls made while building the webviews are cleared, so each test sees only the calls its
  // command made.
  void add_titlebar_and_content() {
    add_main();
    add_webview("titlebar", fake().local_url("titlebar.html"));
    add_webview("content", at_origin("/"));
    fake().clear_calls();
  }

  // A command from the title bar's local page.
  InvokeAnswer from_titlebar(std::string_view command, json args = json::object()) {
    // The caller is the local titlebar.html page, which the access table treats as the title bar.
    return fake().invoke("titlebar", command, std::move(args),
                         manifest::CallingPage::local(fake().local_url("titlebar.html")));
  }
  // A command from a web application page in `webview`.
  InvokeAnswer from_app_page(std::string_view webview, std::string_view command, json args = json::object()) {
    // The caller is a remote page on the app origin, at /reports.
    return fake().invoke(webview, command, std::move(args), manifest::CallingPage::remote(at_origin("/reports")));
  }

  const shell::AppHandle& app() const { return *app_; }
  testing::FakePlatform& fake() { return shell_.platform(); }

  testing::FakeShell shell_;
  std::optional<shell::AppHandle> app_;
};

// Passes only when the command succeeded and answered JSON null.
void expect_null(const InvokeAnswer& answer, std::string_view what) {
  EXPECT_TRUE(answer.ok) << what << ": " << answer.error;
  EXPECT_TRUE(answer.value.is_null()) << what;
}

// The error text must match exactly, not by prefix.
void expect_error(const InvokeAnswer& answer, std::string_view text) {
  EXPECT_FALSE(answer.ok) << text;
  EXPECT_EQ(answer.error, text);
}

struct ScriptCommand {
  std::string command;
  std::string script;
};

// Each title-bar command that runs a script in content, with the exact script expected.
const std::vector<ScriptCommand> kScriptCommands = {
    {"nav_back", "window.history.back()"},
    {"nav_forward", "window.history.forward()"},
    {"nav_reload", "window.location.reload()"},
    {"toggle_sidebar", "window.__BRENVOLTA_DESKTOP__ && window.__BRENVOLTA_DESKTOP__.toggleSidebar()"},
};

TEST_F(Commands, TitleBarCommandsEvaluateInContent) {
  add_titlebar_and_content();
  for (const auto& c : kScriptCommands) {
    fake().clear_calls();
    expect_null(from_titlebar(c.command), c.command);
    // Each command makes exactly one evaluate call, aimed at "content" and not at the caller.
    EXPECT_EQ(fake().calls(), std::vector<std::string>{"evaluate content " + c.script}) << c.command;
  }
}

TEST_F(Commands, HomeLoadsTheBuiltInOrigin) {
  add_titlebar_and_content();
  expect_null(from_titlebar("nav_home"), "nav_home");
  // Home navigates rather than evaluates, always to the origin's root.
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"navigate content " + at_origin("/")});
}

TEST_F(Commands, WithoutContentTheTitleBarCommandsDoNothing) {
  add_main();
  add_webview("titlebar", fake().local_url("titlebar.html"));
  fake().clear_calls();
  // With no "content" webview every title-bar command still answers null, and no call reaches the
  // shell.
  for (const std::string command : {"nav_back", "nav_forward", "nav_reload", "nav_home", "toggle_sidebar"}) {
    expect_null(from_titlebar(command), command);
  }
  EXPECT_TRUE(fake().calls().empty());
}

TEST_F(Commands, FailuresOfTheShellReachThePage) {
  add_titlebar_and_content();
  fake().fail("evaluate", "the page is gone");
  fake().fail("navigate", "navigation refused");
  expect_error(from_titlebar("nav_back"), "the page is gone");
  expect_error(from_titlebar("nav_home"), "navigation refused");
  // Print from the title bar evaluates in content, so it fails with the evaluate failure text.
  expect_error(from_titlebar("print_current_window"), "the page is gone");
}

TEST_F(Commands, MaximizeTogglesMain) {
  add_titlebar_and_content();
  expect_null(from_titlebar("toggle_maximize_main"), "restored");
  // Not maximized, so the toggle maximizes.
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"maximize_window main"});

  fake().clear_calls();
  fake().window("main")->maximized = true;
  expect_null(from_titlebar("toggle_maximize_main"), "maximized");
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"unmaximize_window main"});

  // A state that cannot be read counts as restored.
  fake().clear_calls();
  fake().fail("is_window_maximized", "unknown");
  expect_null(from_titlebar("toggle_maximize_main"), "unknown");
  // The unreadable state is treated as restored, so the toggle maximizes again.
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"maximize_window main"});

  fake().fail("maximize_window", "window manager refused");
  // A failing maximize call is passed to the page as the error.
  expect_error(from_titlebar("toggle_maximize_main"), "window manager refused");
}

TEST_F(Commands, MaximizeWithoutMainDoesNothing) {
  // The invoke is built by hand and sent straight to handle_command, with a responder that records
  // the ok flag and the answer text.
  shell::Invoke invoke;
  invoke.command = "toggle_maximize_main";
  invoke.webview_label = "titlebar";
  std::optional<std::pair<bool, std::string>> answer;
  invoke.responder = shell::Responder([&](bool ok, std::string text) { answer.emplace(ok, std::move(text)); });
  EXPECT_TRUE(handle_command(app(), invoke));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->first);
  // A null answer arrives as the text "null".
  EXPECT_EQ(answer->second, "null");
  // With no main window the command is handled and answered, yet nothing is called on the shell.
  EXPECT_TRUE(fake().calls().empty());
}

TEST_F(Commands, PrintTargetsContentFromTheTitleBarAndTheCallerOtherwise) {
  add_titlebar_and_content();
  expect_null(from_titlebar("print_current_window"), "titlebar");
  expect_null(from_app_page("content", "print_current_window"), "content");
  ASSERT_TRUE(app().build_webview_window(shell::WebviewWindowBuilder("child-1", shell::WebviewUrl::external(at_origin("/x")))));
  fake().clear_calls();
  expect_null(from_app_page("child-1", "print_current_window"), "child-1");
  // Only the child window's call is checked: print runs in the calling webview when it is not the
  // title bar.
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"evaluate child-1 window.print()"});
}

TEST_F(Commands, PrintFromTheTitleBarNeedsContent) {
  add_main();
  add_webview("titlebar", fake().local_url("titlebar.html"));
  // The title bar has no content webview to print, so the command fails with this text.
  expect_error(from_titlebar("print_current_window"), "Content webview not found");
}

struct ExternalCase {
  std::string url;
  // When set, the exact normalized URL handed to the opener; error is checked only when this is
  // empty.
  std::optional<std::string> opened;  // none: refused
  std::string error;
};

TEST_F(Commands, OpenExternalUrlAllowsFourSchemesOnTheParsedUrl) {
  add_titlebar_and_content();
  // The opener gets the parsed form: a space becomes %20, scheme and host are lowercased with a
  // "/" path added, and the default port 80 is dropped. Only https, http, mailto and tel pass; any
  // other scheme is refused by its lowercased name (FILE becomes file). Empty and relative input
  // fail to parse.
  const std::vector<ExternalCase> cases = {
      {"https://example.org/a b?q=1#f", "https://example.org/a%20b?q=1#f", ""},
      {"HTTPS://Example.ORG", "https://example.org/", ""},
      {"http://example.org:80/x", "http://example.org/x", ""},
      {"mailto:support@example.org?subject=Hallo", "mailto:support@example.org?subject=Hallo", ""},
      {"tel:+4930123456", "tel:+4930123456", ""},
      {"javascript:alert(1)", std::nullopt, "Blocked unsupported external scheme: javascript"},
      {"FILE:///etc/passwd", std::nullopt, "Blocked unsupported external scheme: file"},
      {"ftp://example.org/", std::nullopt, "Blocked unsupported external scheme: ftp"},
      {"brenvolta://open", std::nullopt, "Blocked unsupported external scheme: brenvolta"},
      {"", std::nullopt, "Invalid URL: relative URL without a base"},
      {"/relative/path", std::nullopt, "Invalid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    fake().clear_calls();
    std::vector<std::string> lines;
    InvokeAnswer answer;
    // Stdout is captured around the call, so the check below covers every case, refused ones
    // included.
    lines = captured_stdout_lines([&] { answer = from_app_page("content", "open_external_url", {{"url", c.url}}); });
    if (c.opened) {
      expect_null(answer, c.url);
      EXPECT_EQ(fake().calls(), std::vector<std::string>{"open_with_system_handler " + *c.opened}) << c.url;
    } else {
      expect_error(answer, c.error);
      EXPECT_TRUE(fake().calls().empty()) << c.url;
    }
    EXPECT_TRUE(lines.empty()) << c.url;  // no path writes a line
  }
}

TEST_F(Commands, OpenExternalUrlReportsTheOpenersError) {
  add_titlebar_and_content();
  fake().fail("open_with_system_handler", "no handler for https");
  // The opener's own text follows the fixed prefix.
  expect_error(from_app_page("content", "open_external_url", {{"url", "https://example.org/"}}),
               "Failed opening external URL: no handler for https");
}

TEST_F(Commands, ArgumentErrors) {
  add_titlebar_and_content();
  // A missing key names the argument, the command and the key.
  expect_error(from_app_page("content", "open_external_url"),
               "invalid args `url` for command `open_external_url`: command open_external_url missing required key url");
  expect_error(from_app_page("content", "spike_log", {{"msg", "x"}}),
               "invalid args `message` for command `spike_log`: command spike_log missing required key message");
  const auto wrong_type = from_app_page("content", "open_external_url", {{"url", 5}});
  EXPECT_FALSE(wrong_type.ok);
  // For a wrongly typed value only the prefix is fixed; the rest comes from the argument reader.
  EXPECT_TRUE(wrong_type.error.starts_with("invalid args `url` for command `open_external_url`: ")) << wrong_type.error;
  // No argument error may open anything.
  EXPECT_TRUE(fake().opened_urls().empty());
}

TEST_F(Commands, SpikeLogWritesTheMessageOnOneLine) {
  add_titlebar_and_content();
  const auto lines = captured_stdout_lines([&] {
    // Every message becomes one line after the "[desktop][js] " prefix: an empty message leaves
    // just the prefix, surrounding spaces are kept, and unknown keys such as extra are ignored.
    expect_null(from_app_page("content", "spike_log", {{"message", "Intercepted blob/data download: a.csv"}}), "1");
    expect_null(from_app_page("content", "spike_log", {{"message", ""}}), "2");
    expect_null(from_app_page("content", "spike_log", {{"message", "  ?token=abc  "}, {"extra", true}}), "3");
    // A page trying to write a line of the program's own.
    expect_null(from_app_page("content", "spike_log",
                              {{"message", "ok\n[desktop][external] Opening https://evil.example/\r\nx"}}),
                "4");
    // Tab, ESC, U+2028 and U+0085 are written as escapes too.
    expect_null(from_app_page("content", "spike_log", {{"message", "a\tb\x1b[2K\rc\u2028d\u0085e\\n"}}), "5");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[desktop][js] Intercepted blob/data download: a.csv",
                       "[desktop][js] ",
                       "[desktop][js]   ?token=abc  ",
                       "[desktop][js] ok\\n[desktop][external] Opening https://evil.example/\\r\\nx",
                       "[desktop][js] a\\tb\\u001b[2K\\rc\\u2028d\\u0085e\\n",
                   }));
}

TEST_F(Commands, DownloadCommandsRunAsTasksThatReadTheirOwnArguments) {
  add_titlebar_and_content();
  const auto blob = from_app_page("content", "save_blob_download");
  EXPECT_FALSE(blob.ok);
  // Without arguments each download command fails on its first required key: filename for blobs,
  // url for PDFs.
  EXPECT_TRUE(blob.error.starts_with("invalid args `filename` for command `save_blob_download`")) << blob.error;
  const auto pdf = from_app_page("content", "download_api_pdf");
  EXPECT_FALSE(pdf.ok);
  EXPECT_TRUE(pdf.error.starts_with("invalid args `url` for command `download_api_pdf`")) << pdf.error;
}

TEST_F(Commands, OnlyTheElevenExactNamesAreTaken) {
  // Names match exactly: case, a trailing space, camel case, a plugin-style name and the empty
  // string are all left unhandled.
  for (const std::string name : {"Nav_Back", "nav_back ", "navBack", "plugin:window|start_dragging", ""}) {
    shell::Invoke invoke;
    invoke.command = name;
    EXPECT_FALSE(handle_command(app(), invoke)) << name;
  }
}

TEST_F(Commands, TheTableDecidesWhoMayCall) {
  add_titlebar_and_content();
  // A title-bar command from the web application, a content command from the title bar.
  expect_error(from_app_page("content", "nav_back"), "Command nav_back not allowed by ACL");
  expect_error(from_titlebar("spike_log", {{"message", "x"}}), "Command spike_log not allowed by ACL");
  // An unknown name is refused by the access table with the same message.
  expect_error(from_titlebar("Nav_Back"), "Command Nav_Back not allowed by ACL");
  // A foreign page in content.
  expect_error(fake().invoke("content", "spike_log", {{"message", "x"}},
                             manifest::CallingPage::remote("https://other.example/")),
               "Command spike_log not allowed by ACL");
  // No refused call reaches the shell.
  EXPECT_TRUE(fake().calls().empty());
}

}  // namespace
}  // namespace bv::bridge
