/*
 * Tests `setup_app` on the startup fixture. It checks that `main` is built hidden, gets a local
 * titlebar webview and then a `content` webview with the bridge script and policy handlers, and is
 * shown only after both. A saved `window-state.json` resizes the window only when it is a small
 * regular file holding a size at or above the minimum. It moves the window only when some monitor
 * holds the rectangle, and it maximizes after the window is shown. A failing platform step stops
 * the start and no file is written. Other fixtures check that the updater starts before `main`
 * against a loopback endpoint, and how two environment variables choose the first content page.
 */
#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/main_window_names.hpp"
#include "app/setup.hpp"
#include "manifest/config.hpp"
#include "bridge/page_bridge_script.hpp"
#include "startup_fixture.hpp"
#include "shell/facilities/http.hpp"
#include "updates/updater.hpp"

namespace bv::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The only standard output line of a start that loads the default origin.
constexpr const char* kOriginLine = "[desktop][boot] Loading target URL: https://app.brenvolta.de/";

class Setup : public StartupTest {};

TEST_F(Setup, FirstStartBuildsMainAndWritesTheOpenedGeometry) {
  ASSERT_TRUE(run_setup().has_value());

  auto* main = fake_.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->builder.title, kWindowTitle);
  EXPECT_EQ(main->builder.inner_size, (shell::LogicalSize{1280, 840}));
  EXPECT_EQ(main->builder.min_inner_size, (shell::LogicalSize{920, 640}));
  // The window is built hidden and made visible later by setup itself.
  EXPECT_FALSE(main->builder.visible);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->maximized);
  // On a first start there is no file, so nothing is resized, moved or maximized.
  EXPECT_THAT(calls_with("set_window_size"), IsEmpty());
  EXPECT_THAT(calls_with("set_window_position"), IsEmpty());
  EXPECT_THAT(calls_with("maximize_window"), IsEmpty());

  // Both webviews get the logical client size of the window as built.
  const double w = main->inner_size.width / main->scale_factor;
  const double h = std::max(main->inner_size.height / main->scale_factor - 40, 1.0);
  auto* titlebar = fake_.webview("titlebar");
  auto* content = fake_.webview("content");
  ASSERT_NE(titlebar, nullptr);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(titlebar->window, "main");
  EXPECT_EQ(titlebar->position, (shell::LogicalPosition{0, 0}));
  EXPECT_EQ(titlebar->size, (shell::LogicalSize{w, 40}));
  // The titlebar is a bundled page with no bridge script and no navigation, new-window or download
  // handlers.
  EXPECT_EQ(titlebar->builder.url.kind, shell::WebviewUrl::Kind::Local);
  EXPECT_EQ(titlebar->builder.url.value, "titlebar.html");
  EXPECT_THAT(titlebar->builder.init_scripts, IsEmpty());
  EXPECT_FALSE(titlebar->builder.on_navigation);
  EXPECT_FALSE(titlebar->builder.on_new_window);
  EXPECT_FALSE(titlebar->builder.on_download);

  EXPECT_EQ(content->position, (shell::LogicalPosition{0, 40}));
  EXPECT_EQ(content->size, (shell::LogicalSize{w, h}));
  EXPECT_EQ(content->builder.url.kind, shell::WebviewUrl::Kind::External);
  EXPECT_EQ(content->builder.url.value, "https://app.brenvolta.de/");
  EXPECT_THAT(content->builder.init_scripts, ElementsAre(std::string(bridge::page_bridge_script())));
  EXPECT_TRUE(content->builder.on_navigation);
  EXPECT_TRUE(content->builder.may_load_in_place);
  EXPECT_TRUE(content->builder.on_new_window);
  EXPECT_TRUE(content->builder.on_download);

  // Titlebar before content, the window shown after both.
  EXPECT_LT(call_index("add_child_webview main titlebar"), call_index("add_child_webview main content"));
  EXPECT_LT(call_index("add_child_webview main content"), call_index("show_window main"));

  EXPECT_THAT(out_lines_, ElementsAre(kOriginLine));
  EXPECT_THAT(err_lines_, IsEmpty());
  EXPECT_FALSE(store().restoring.load());

  // The record written at first start comes from the shown window's outer position and inner size.
  // The same value sits in memory.
  const PersistedWindowState opened{main->outer_position.x, main->outer_position.y, main->inner_size.width,
                                    main->inner_size.height, false};
  EXPECT_EQ(read_state_file(), opened);
  EXPECT_EQ(stored(), opened);
}

class SetupTooSmall : public StartupTest, public ::testing::WithParamInterface<std::pair<unsigned, unsigned>> {};

TEST_P(SetupTooSmall, ASavedSizeBelowTheMinimumIsIgnoredAndTheFileRewritten) {
  // Each parameter is a width and height that are just under the minimum in one dimension only.
  const auto [w, h] = GetParam();
  write_state_file(format_window_state({10, 10, w, h, false}));
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_THAT(calls_with("set_window_size"), IsEmpty());
  auto* main = fake_.window("main");
  ASSERT_NE(main, nullptr);
  // The rejected size is replaced in the file by the size the window was built with.
  EXPECT_EQ(read_state_file()->width, main->inner_size.width);
  EXPECT_EQ(read_state_file()->height, main->inner_size.height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SetupTooSmall, ::testing::Values(std::pair{399u, 1000u}, std::pair{1000u, 299u}));

TEST_F(Setup, AnUnreadableFileRestoresNothing) {
  // A width written as `1280.0` makes the whole record unreadable, so nothing is restored and the
  // file is rewritten.
  write_state_file(R"({"x":1,"y":2,"width":1280.0,"height":800,"maximized":false})");
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_THAT(calls_with("set_window_size"), IsEmpty());
  EXPECT_EQ(read_state_file()->width, fake_.window("main")->inner_size.width);
}

// Only a small regular file is read: anything else at the path restores
// nothing, the start goes on, and the record is written afresh where it can be.
enum class OddFile { Folder, LinkToDevZero, Fifo, LinkToRecord, PaddedRecord };
class SetupOddFile : public StartupTest, public ::testing::WithParamInterface<OddFile> {};

TEST_P(SetupOddFile, RestoresNothingAndTheStartGoesOn) {
  namespace fs = std::filesystem;
  // The state folder is emptied and recreated so that no earlier case's file or link is left at
  // the path.
  const fs::path folder = state_file().parent_path();
  const std::string record = format_window_state({100, 50, 1000, 700, false});
  const fs::path outside = folder.parent_path() / "record-elsewhere.json";
  fs::remove_all(folder);
  fs::create_directories(folder);
  switch (GetParam()) {
    case OddFile::Folder: fs::create_directories(state_file()); break;
    // A link to an endless device must not be followed into a read that never ends.
    case OddFile::LinkToDevZero: fs::create_symlink("/dev/zero", state_file()); break;
    // Under POSIX, opening a FIFO for reading with no writer blocks, so the start must not open
    // this one.
    case OddFile::Fifo: ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0); break;
    case OddFile::LinkToRecord:
      // The real record sits outside the state folder, and the state path is a link to it.
      std::ofstream(outside, std::ios::binary | std::ios::trunc) << record;
      fs::create_symlink(outside, state_file());
      break;
    // The padding makes the file larger than the reader accepts, even though the JSON inside is
    // unchanged.
    case OddFile::PaddedRecord: write_state_file(record + std::string(8192, ' ')); break;
  }
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_THAT(calls_with("set_window_size"), IsEmpty());
  // A folder cannot be replaced by the record; everything else is.
  const bool rewritten = GetParam() != OddFile::Folder;
  // `symlink_status` does not follow links, so a link left in place would count as not a regular
  // file.
  EXPECT_EQ(fs::is_regular_file(fs::symlink_status(state_file())), rewritten);
  if (rewritten) {
    EXPECT_EQ(read_state_file()->width, fake_.window("main")->inner_size.width);
  }
  if (GetParam() == OddFile::LinkToRecord) {
    // The link was replaced, not written through.
    std::ifstream in(outside, std::ios::binary);
    // The target of the link still holds the original record, byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), record);
    fs::remove(outside);
  }
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SetupOddFile,
                         ::testing::Values(OddFile::Folder, OddFile::LinkToDevZero, OddFile::Fifo,
                                           OddFile::LinkToRecord, OddFile::PaddedRecord));

TEST_F(Setup, ASavedRectangleOnAMonitorGetsSizeAndPosition) {
  const PersistedWindowState saved{100, 50, 1000, 700, false};
  write_state_file(format_window_state(saved));
  ASSERT_TRUE(run_setup().has_value());
  // The saved size is applied first, then the position, and the window is shown only after both.
  EXPECT_TRUE(fake_.called("set_window_size main 1000x700"));
  EXPECT_TRUE(fake_.called("set_window_position main 100,50"));
  EXPECT_LT(call_index("set_window_size"), call_index("set_window_position"));
  EXPECT_LT(call_index("set_window_position"), call_index("show_window main"));
  EXPECT_THAT(calls_with("maximize_window"), IsEmpty());
  // The client size read after the resize lays out the webviews.
  EXPECT_EQ(fake_.webview("titlebar")->size, (shell::LogicalSize{1000, 40}));
  EXPECT_EQ(fake_.webview("content")->size, (shell::LogicalSize{1000, 660}));
  // A restored start leaves the file and stores the record.
  EXPECT_EQ(read_state_file(), saved);
  EXPECT_EQ(stored(), saved);
  EXPECT_FALSE(store().restoring.load());
}

TEST_F(Setup, ARectangleOffEveryMonitorKeepsTheShellsPosition) {
  // No monitor holds 5000,5000, so only the size is applied and the shell's own placement stays.
  write_state_file(format_window_state({5000, 5000, 1000, 700, false}));
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_TRUE(fake_.called("set_window_size main 1000x700"));
  EXPECT_THAT(calls_with("set_window_position"), IsEmpty());
}

TEST_F(Setup, OnlyTheBottomRightCornerOnAMonitorIsEnough) {
  // On a 1920x1080 monitor at 0,0, a 1000x700 window at -999,-699 ends at 1,1. That bottom-right
  // corner lies on the monitor, so the position is applied.
  fake_.set_monitors({shell::Monitor{"m", {0, 0}, {1920, 1080}, 1.0}});
  write_state_file(format_window_state({-999, -699, 1000, 700, false}));
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_TRUE(fake_.called("set_window_position main -999,-699"));
}

TEST_F(Setup, UnlistableMonitorsKeepTheShellsPosition) {
  // When monitors cannot be listed, no rectangle can be placed, so only the size is restored.
  fake_.fail("available_monitors", "no monitors");
  write_state_file(format_window_state({100, 50, 1000, 700, false}));
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_TRUE(fake_.called("set_window_size main 1000x700"));
  EXPECT_THAT(calls_with("set_window_position"), IsEmpty());
}

TEST_F(Setup, AMaximizedStateIsSizedPlacedShownThenMaximizedAndLaidOut) {
  write_state_file(format_window_state({100, 50, 1000, 700, true}));
  ASSERT_TRUE(run_setup().has_value());
  // The indices are the first occurrence of each call. `size` being 0 or more shows the resize
  // happened at all.
  const long size = call_index("set_window_size main 1000x700");
  const long position = call_index("set_window_position main 100,50");
  const long show = call_index("show_window main");
  const long maximize = call_index("maximize_window main");
  ASSERT_GE(size, 0);
  EXPECT_LT(size, position);
  EXPECT_LT(position, show);
  EXPECT_LT(show, maximize);
  auto* main = fake_.window("main");
  const double w = main->inner_size.width / main->scale_factor;
  const double h = main->inner_size.height / main->scale_factor;
  auto relayout = calls_with("set_webview_bounds content");
  ASSERT_FALSE(relayout.empty());
  // The last content layout uses the maximized client size, not the saved 1000x700.
  EXPECT_EQ(relayout.back(), "set_webview_bounds content 0,40 " + logical(w, std::max(h - 40, 1.0)));
  // The first titlebar bounds call comes after maximizing. Before that, the webviews are placed
  // only when they are added.
  EXPECT_GT(call_index("set_webview_bounds titlebar"), maximize);
  // The memory record keeps the saved normal rectangle with the maximized flag set.
  EXPECT_EQ(stored(), (PersistedWindowState{100, 50, 1000, 700, true}));
}

TEST_F(Setup, AnUnreadableScaleFactorCountsAsOne) {
  // The fake would report 2.0, but the read fails, so the physical width is divided by 1.
  fake_.set_default_scale_factor(2.0);
  fake_.fail("window_scale_factor", "no factor");
  ASSERT_TRUE(run_setup().has_value());
  auto* main = fake_.window("main");
  EXPECT_EQ(fake_.webview("titlebar")->size, (shell::LogicalSize{double(main->inner_size.width), 40}));
}

TEST_F(Setup, AnUnreadableInnerSizeGivesTheFallbackClientSize) {
  // Without an inner size, the built size of 1280x840 is used, giving a 1280x40 titlebar and
  // 1280x800 content.
  fake_.fail("window_inner_size", "no size");
  ASSERT_TRUE(run_setup().has_value());
  EXPECT_EQ(fake_.webview("titlebar")->size, (shell::LogicalSize{1280, 40}));
  EXPECT_EQ(fake_.webview("content")->position, (shell::LogicalPosition{0, 40}));
  EXPECT_EQ(fake_.webview("content")->size, (shell::LogicalSize{1280, 800}));
  // The capture at the end keeps the default size.
  EXPECT_EQ(read_state_file()->width, 1280u);
  EXPECT_EQ(read_state_file()->height, 840u);
}

class SetupFailure : public StartupTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SetupFailure, StopsTheStartWithTheShellsError) {
  // Each parameter names one platform operation that fails with `refused`.
  fake_.fail(GetParam(), "refused");
  auto status = run_setup();
  ASSERT_FALSE(status.has_value());
  // The shell's error text is carried through into setup's error.
  EXPECT_NE(status.error().find("refused"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  // If the window was created before the failure, it must still be hidden.
  if (auto* main = fake_.window("main")) {
    EXPECT_FALSE(main->visible);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, SetupFailure,
                         ::testing::Values("create_window", "add_child_webview", "show_window"));

TEST_F(Setup, AFailingContentWebviewStopsAfterTheTitleBar) {
  // This fails only the webview labelled `content`, so the titlebar is still added.
  fake_.fail("add_child_webview", "content", "refused");
  auto status = run_setup();
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(fake_.webview("titlebar"), nullptr);
  EXPECT_EQ(fake_.webview("content"), nullptr);
  EXPECT_FALSE(fake_.window("main")->visible);
}

// Setup's first step, with the update facility configured: a release
// endpoint on a loopback listener that only notes that the task connected.
class SetupUpdater : public ::testing::Test {
 protected:
  // A zeroed address has port 0, so `bind` takes a free loopback port, and `getsockname` reads
  // which one it got.
  SetupUpdater() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SetupUpdater() override { ::close(listen_fd_); }

  // Copies the updater-free configuration, adds the given `updater` entry and shares the result as
  // a new constant config.
  static manifest::ApplicationContext context_with_updater(nlohmann::ordered_json entry) {
    auto context = StartupTest::context_without_updater();
    auto config = *context.configuration;
    config.facilities.emplace("updater", std::move(entry));
    context.configuration = std::make_shared<const manifest::ApplicationConfig>(std::move(config));
    return context;
  }
  // True when the update task connects to the endpoint within `limit`; the
  // connection is closed at once, so the check fails and the task ends.
  bool task_connects(int limit_ms) const {
    // `poll` waits up to the limit for a pending connection. It is accepted and closed at once.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return false;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }

  int listen_fd_ = -1;
  int port_ = 0;
};

TEST_F(SetupUpdater, TheUpdaterIsAddedAndItsTaskSpawnedBeforeMainIsBuilt) {
  // The `pubkey` value is never used, because the test's endpoint never sends a release.
  bv::testing::FakeShell shell(context_with_updater({{"endpoints", {endpoint()}}, {"pubkey", "unused"}}));
  shell.builder().manage(WindowStateStore{});
  shell.builder().manage(shell::HttpStack{shell::build_platform_http_client});
  shell::AppHandle app = shell.build();
  // The number of handles to the application core before setup. A running update task holds one
  // more.
  const long handles = app.core().use_count();
  // Setup stops at the build of `main`: whatever happened, happened before it.
  shell.platform().fail("create_window", "refused");
  ASSERT_FALSE(setup_app(app).has_value());
  EXPECT_TRUE(updates::get_updater(app).has_value());
  EXPECT_TRUE(task_connects(20000));
  // The task ends (its handle of the application goes) before the test does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms for up to 60 seconds until the task has let go of its handle.
  while (app.core().use_count() > handles && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app.core().use_count(), handles);
}

TEST_F(SetupUpdater, AFailureToAddTheUpdaterStopsSetupBeforeAnyWindow) {
  // A configuration that is no object: the facility refuses to initialise.
  bv::testing::FakeShell shell(context_with_updater(true));
  shell.builder().manage(WindowStateStore{});
  shell::AppHandle app = shell.build();
  auto status = setup_app(app);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().find("updater"), std::string::npos) << status.error();
  // No platform call and no window: setup returned before reaching `main`.
  EXPECT_TRUE(shell.platform().calls().empty());
  EXPECT_TRUE(shell.platform().window_labels().empty());
  EXPECT_FALSE(app.state<WindowStateStore>().restoring.load());
  // A zero limit only checks whether a connection is already pending; no task was spawned.
  EXPECT_FALSE(task_connects(0));
}

// An unset optional leaves that variable unset. `out` and `err` are the expected diagnostic lines.
struct EnvCase {
  const char* name;
  std::optional<std::string> spike_local;
  std::optional<std::string> app_url;
  shell::WebviewUrl first_page;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class SetupEnvironment : public StartupTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(SetupEnvironment, ChoosesTheFirstPageOfContent) {
  const auto& c = GetParam();
  // The fixture unsets both variables on construction and destruction, so each case starts and
  // ends without them.
  if (c.spike_local) setenv("BRENVOLTA_SPIKE_LOCAL", c.spike_local->c_str(), 1);
  if (c.app_url) setenv("BRENVOLTA_APP_URL", c.app_url->c_str(), 1);
  ASSERT_TRUE(run_setup().has_value());
  auto* content = fake_.webview("content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->builder.url.kind, c.first_page.kind);
  EXPECT_EQ(content->builder.url.value, c.first_page.value);
  EXPECT_EQ(out_lines_, c.out);
  EXPECT_EQ(err_lines_, c.err);
}

const std::string kSpikeLine = "[desktop][boot] Loading local Day-1 Spike harness (web/spike.html)";
const shell::WebviewUrl kOrigin = shell::WebviewUrl::external("https://app.brenvolta.de/");

INSTANTIATE_TEST_SUITE_P(
    Table, SetupEnvironment,
    ::testing::Values(
        EnvCase{"none", std::nullopt, std::nullopt, kOrigin, {kOriginLine}, {}},
        EnvCase{"spike", "1", std::nullopt, shell::WebviewUrl::local("spike.html"), {kSpikeLine}, {}},
        EnvCase{"spike_does_not_read_app_url", "1", "not a url", shell::WebviewUrl::local("spike.html"), {kSpikeLine}, {}},
        EnvCase{"spike_leading_blank", " 1", std::nullopt, kOrigin, {kOriginLine}, {}},
        EnvCase{"spike_trailing_blank", "1 ", std::nullopt, kOrigin, {kOriginLine}, {}},
        EnvCase{"spike_true", "true", std::nullopt, kOrigin, {kOriginLine}, {}},
        EnvCase{"app_url", std::nullopt, "http://127.0.0.1:9/start", shell::WebviewUrl::external("http://127.0.0.1:9/start"),
                {"[desktop][boot] Loading target URL: http://127.0.0.1/start"}, {}},
        EnvCase{"app_url_trimmed_with_query", std::nullopt, " \t\u00a0https://staging.example/x?token=secret \n",
                shell::WebviewUrl::external("https://staging.example/x?token=secret"),
                {"[desktop][boot] Loading target URL: https://staging.example/x?<redacted>"}, {}},
        EnvCase{"app_url_blank", std::nullopt, "   ", kOrigin, {kOriginLine}, {}},
        EnvCase{"app_url_empty", std::nullopt, "", kOrigin, {kOriginLine}, {}},
        EnvCase{"app_url_not_unicode", std::nullopt, "https://x.example/\xff", kOrigin, {kOriginLine}, {}},
        EnvCase{"app_url_invalid", std::nullopt, "not a url", kOrigin, {kOriginLine},
                {"[desktop][boot] Invalid BRENVOLTA_APP_URL: relative URL without a base; falling back to "
                 "https://app.brenvolta.de"}}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bv::app::testing
