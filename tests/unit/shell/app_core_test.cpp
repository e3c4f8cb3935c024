// The application object: managed state, facilities, admission and dispatch,
// named events, run events and thread marshaling, on the fake platform.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/build_config.hpp"
#include "fake_platform.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"

namespace bv::shell {
namespace {

using testing::FakePlatform;
using testing::FakeShell;

struct Counter {
  int value = 0;
};
struct Other {
  std::string text;
};

class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>& order, Status result = {})
      : name_(std::move(name)), order_(order), result_(std::move(result)) {}
  [[nodiscard]] std::string_view name() const override { return name_; }
  Status initialize(AppHandle) override {
    order_.push_back(name_);
    return result_;
  }

 private:
  std::string name_;
  std::vector<std::string>& order_;
  Status result_;
};

// A later start must hand over before the backend opens a display: the
// facilities start first, also when the backend then cannot.
TEST(Facilities, StartBeforeTheBackend) {
  FakeShell shell;
  std::vector<std::string> order;
  shell.platform().fail("init", "cannot open the display");
  shell.builder().plugin(std::make_unique<RecordingPlugin>("single-instance", order));
  const auto built = shell.try_build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "cannot open the display");
  EXPECT_EQ(order, (std::vector<std::string>{"single-instance"}));
}

TEST(ManagedState, FoundByTypeAndRefusedTwice) {
  FakeShell shell;
  shell.builder().manage(Counter{7}).manage(Other{"x"});
  AppHandle app = shell.build();
  EXPECT_EQ(app.state<Counter>().value, 7);
  EXPECT_EQ(app.try_state<Other>()->text, "x");
  EXPECT_EQ(app.try_state<double>(), nullptr);
  EXPECT_TRUE(app.manage(3.5).has_value());
  const auto again = app.manage(Counter{1});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "state already managed for type bv::shell::(anonymous namespace)::Counter");
  EXPECT_EQ(app.state<Counter>().value, 7);
}

TEST(ManagedState, DuplicateTypeFailsTheBuild) {
  FakeShell shell;
  shell.builder().manage(Counter{1}).manage(Counter{2});
  const auto built = shell.try_build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "state already managed for type bv::shell::(anonymous namespace)::Counter");
}

TEST(Plugins, InitialisedInTheOrderAddedAndAtOnceWhenRunning) {
  std::vector<std::string> order;
  FakeShell shell;
  shell.builder()
      .plugin(std::make_unique<RecordingPlugin>("first", order))
      .plugin(std::make_unique<RecordingPlugin>("second", order))
      .plugin(std::make_unique<RecordingPlugin>("third", order));
  AppHandle app = shell.build();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_TRUE(app.add_plugin(std::make_unique<RecordingPlugin>("late", order)).has_value());
  EXPECT_EQ(order.back(), "late");
}

TEST(Plugins, AFailingFacilityFailsTheBuildAndStopsTheRest) {
  std::vector<std::string> order;
  FakeShell shell;
  shell.builder()
      .plugin(std::make_unique<RecordingPlugin>("good", order))
      .plugin(std::make_unique<RecordingPlugin>("bad", order, std::unexpected(std::string("no socket"))))
      .plugin(std::make_unique<RecordingPlugin>("never", order));
  const auto built = shell.try_build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "facility bad failed to initialise: no socket");
  EXPECT_EQ(order, (std::vector<std::string>{"good", "bad"}));
}

// --- admission and dispatch -----------------------------------------------------------

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.builder().invoke_handler([this](AppHandle, Invoke& invoke) {
      handled_.push_back(invoke.command);
      if (invoke.command == "nav_back") {
        invoke.responder.resolve(nullptr);
        return true;
      }
      if (invoke.command == "spike_log") throw std::runtime_error("broken handler");
      return false;  // print_current_window: pretend the name is unknown
    });
    app_ = shell_.build();
    ASSERT_TRUE(app_->build_window(WindowBuilder("main")).has_value());
    auto main = app_->find_window("main");
    ASSERT_TRUE(main->add_child_webview(WebviewBuilder("titlebar", WebviewUrl::local("titlebar.html")), {0, 0},
                                        {1280, 40}));
    ASSERT_TRUE(main->add_child_webview(
        WebviewBuilder("content", WebviewUrl::external(std::string(config::web_app_origin) + "/")), {0, 40},
        {1280, 800}));
    fake().clear_calls();
  }
  FakePlatform& fake() { return shell_.platform(); }

  FakeShell shell_;
  std::optional<AppHandle> app_;
  std::vector<std::string> handled_;
};

TEST_F(Dispatch, AnswersAsTheTableAndHandlerSay) {
  struct Case {
    std::string webview;
    std::string command;
    bool ok;
    std::string error;
    bool reaches_handler;
  };
  const std::vector<Case> cases = {
      {"titlebar", "nav_back", true, "", true},
      {"content", "nav_back", false, "Command nav_back not allowed by ACL", false},
      {"titlebar", "Nav_back", false, "Command Nav_back not allowed by ACL", false},
      {"titlebar", "no_such_command", false, "Command no_such_command not allowed by ACL", false},
      {"content", "print_current_window", false, "Command print_current_window not found", true},
      {"content", "spike_log", false, "Command spike_log failed: broken handler", true},
      {"titlebar", "plugin:app|version", false, "Command plugin:app|version not found", false},
      {"content", "plugin:window|start_dragging", false, "Command plugin:window|start_dragging not allowed by ACL",
       false},
      {"titlebar", "plugin:window|start_dragging", true, "", false},
  };
  for (const auto& c : cases) {
    handled_.clear();
    const auto answer = fake().invoke(c.webview, c.command, {{"message", "m"}});
    EXPECT_EQ(answer.ok, c.ok) << c.webview << " " << c.command;
    EXPECT_EQ(answer.error, c.error) << c.webview << " " << c.command;
    EXPECT_EQ(!handled_.empty(), c.reaches_handler) << c.webview << " " << c.command;
  }
  EXPECT_TRUE(fake().called("start_dragging main"));
}

TEST_F(Dispatch, ToggleMaximizeFlipsTheCallingWindow) {
  EXPECT_TRUE(fake().invoke("titlebar", "plugin:window|toggle_maximize").ok);
  EXPECT_TRUE(fake().window("main")->maximized);
  EXPECT_TRUE(fake().invoke("titlebar", "plugin:window|toggle_maximize").ok);
  EXPECT_FALSE(fake().window("main")->maximized);
  fake().fail("maximize_window", "no display");
  const auto answer = fake().invoke("titlebar", "plugin:window|toggle_maximize");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "no display");
  EXPECT_EQ(fake().calls(), (std::vector<std::string>{"maximize_window main", "unmaximize_window main",
                                                      "maximize_window main -> error: no display"}));
}

TEST_F(Dispatch, RemotePageOfAnotherOriginIsRefused) {
  const auto answer = fake().invoke("content", "spike_log", {{"message", "m"}},
                                    manifest::CallingPage::remote("https://example.org/"));
  EXPECT_EQ(answer.error, "Command spike_log not allowed by ACL");
  EXPECT_TRUE(handled_.empty());
}

// --- named events --------------------------------------------------------------------------

TEST(Events, ListenersRunInOrderOnTheEmittingThread) {
  FakeShell shell;
  AppHandle app = shell.build();
  std::vector<std::string> seen;
  const auto first = app.listen("e", [&](std::string_view p) {
    seen.push_back("first " + std::string(p));
    // Registering during an emit is allowed; the new listener hears the next one.
    app.listen("e", [&](std::string_view q) { seen.push_back("late " + std::string(q)); });
  });
  app.listen("other", [&](std::string_view) { seen.push_back("other"); });
  app.emit("e", "1");
  app.unlisten(first);
  app.emit("e", "2");
  EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "late 2"}));
}

// --- run events ----------------------------------------------------------------------------

std::string describe(const RunEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, run_event::Ready>) return "ready";
        if constexpr (std::is_same_v<T, run_event::Exit>) return "exit";
        if constexpr (std::is_same_v<T, run_event::ExitRequested>) {
          return e.code ? "exit-requested " + std::to_string(*e.code) : "exit-requested";
        }
        if constexpr (std::is_same_v<T, run_event::Window>) {
          return "window " + e.label + (std::holds_alternative<window_event::Destroyed>(e.event) ? " destroyed" : "");
        }
      },
      event);
}

TEST(RunEvents, SetupThenReadyThenLastWindowEndsTheLoop) {
  FakeShell shell;
  std::vector<std::string> seen;
  shell.builder().setup([&](AppHandle app) -> Status {
    seen.push_back("setup");
    auto main = app.build_window(WindowBuilder("main"));
    if (!main) return std::unexpected(main.error());
    main->on_window_event([&](const WindowEvent& e) {
      if (std::holds_alternative<window_event::Destroyed>(e)) seen.push_back("handler destroyed");
    });
    return {};
  });
  shell.build();
  const int code = shell.run([&](AppHandle, const RunEvent& e) { seen.push_back(describe(e)); },
                             [](FakePlatform& p) { p.request_close("main"); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "window main", "handler destroyed",
                                            "window main destroyed", "exit-requested", "exit"}));
  EXPECT_TRUE(shell.platform().called("quit 0"));
}

TEST(RunEvents, ExitAsksWithTheCode) {
  FakeShell shell;
  std::vector<std::string> seen;
  shell.build();
  const int code = shell.run([&](AppHandle, const RunEvent& e) { seen.push_back(describe(e)); },
                             [&](FakePlatform&) { shell.handle().exit(3); });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit-requested 3", "exit"}));
}

// The exit event comes after the loop has ended: folders and managed state
// still answer (the exit save needs them), window operations do not.
TEST(RunEvents, DuringTheExitEventFoldersAndStateStillAnswer) {
  FakeShell shell;
  shell.builder().manage(Counter{7});
  shell.builder().setup([](AppHandle app) -> Status {
    if (auto main = app.build_window(WindowBuilder("main")); !main) return std::unexpected(main.error());
    return {};
  });
  shell.build();
  std::vector<std::string> seen;
  shell.run(
      [&](AppHandle app, const RunEvent& e) {
        if (!std::holds_alternative<run_event::Exit>(e)) return;
        const auto roaming = app.app_roaming_data_dir();
        const auto local = app.app_local_data_dir();
        seen.push_back(roaming ? "roaming " + roaming->filename().string() : "roaming: " + roaming.error());
        seen.push_back(local ? "local " + local->filename().string() : "local: " + local.error());
        seen.push_back("state " + std::to_string(app.state<Counter>().value));
        seen.push_back(app.find_window("main") ? "main found" : "no main");
        const Status shown = Window(app.core(), "main").show();
        seen.push_back(shown ? "shown" : shown.error());
      },
      [](FakePlatform& p) { p.request_close("main"); });
  const std::string id(shell.handle().context().identifier());
  EXPECT_EQ(seen, (std::vector<std::string>{"roaming " + id, "local " + id, "state 7", "no main",
                                            "the event loop has ended"}));
}

TEST(RunEvents, ClosePreventedKeepsTheWindow) {
  FakeShell shell;
  AppHandle app = shell.build();
  ASSERT_TRUE(app.build_window(WindowBuilder("main")));
  app.find_window("main")->on_window_event([](const WindowEvent& e) {
    if (auto* close = std::get_if<window_event::CloseRequested>(&e)) *close->prevent = true;
  });
  EXPECT_FALSE(shell.platform().request_close("main"));
  EXPECT_TRUE(app.find_window("main").has_value());
}

TEST(RunEventsDeathTest, SetupFailureEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeShell shell;
        shell.builder().setup([](AppHandle) -> Status { return std::unexpected(std::string("no window")); });
        shell.build();
        shell.run();
      },
      ::testing::ExitedWithCode(101), "failed to set up the application: no window");
}

// --- threads -----------------------------------------------------------------------------------

TEST(Marshaling, CallsFromWorkersRunOnTheLoop) {
  FakeShell shell;
  AppHandle app = shell.build();
  ASSERT_TRUE(app.build_window(WindowBuilder("main")));
  FakePlatform& fake = shell.platform();
  std::promise<Status> done;
  auto result = done.get_future();
  app.spawn_async_task([app, &done] {
    EXPECT_FALSE(app.on_main_thread());
    done.set_value(app.find_window("main")->set_size({800, 600}));
  });
  ASSERT_TRUE(fake.pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(result.get().has_value());
  EXPECT_TRUE(fake.called("set_window_size main 800x600"));
  EXPECT_EQ(fake.window("main")->inner_size, (PhysicalSize{800, 600}));
}

TEST(Marshaling, MissingLabelsAreNone) {
  FakeShell shell;
  AppHandle app = shell.build();
  EXPECT_FALSE(app.find_window("main").has_value());
  EXPECT_FALSE(app.find_webview("content").has_value());
  const Window ghost(app.core(), "ghost");
  EXPECT_FALSE(ghost.show().has_value());
}

TEST(SaveDialog, AnswerReachesTheWaitingTaskAndALateDialogCloses) {
  FakeShell shell;
  AppHandle app = shell.build();
  FakePlatform& fake = shell.platform();
  std::promise<std::string> outcome;
  auto got = outcome.get_future();
  app.spawn_async_task([app, &outcome] {
    auto [sender, receiver] = oneshot_channel<std::optional<std::filesystem::path>>();
    app.show_save_dialog("Bericht.pdf", [s = std::make_shared<decltype(sender)>(std::move(sender))](
                                            std::optional<std::filesystem::path> p) mutable { s->send(p); });
    auto r = receiver.recv();
    outcome.set_value(!r ? r.error() : (*r ? r->value().string() : "cancelled"));
  });
  ASSERT_TRUE(fake.wait_for_save_dialog());
  EXPECT_EQ(fake.save_dialog_names(), (std::vector<std::string>{"Bericht.pdf"}));
  ASSERT_TRUE(fake.answer_save_dialog(std::filesystem::path("/tmp/x/Bericht.pdf")));
  EXPECT_EQ(got.get(), "/tmp/x/Bericht.pdf");

  // After the loop has ended the request is dropped with its completion.
  shell.run();
  auto [sender, receiver] = oneshot_channel<std::optional<std::filesystem::path>>();
  app.show_save_dialog("late.pdf", [s = std::make_shared<decltype(sender)>(std::move(sender))](
                                       std::optional<std::filesystem::path> p) mutable { s->send(p); });
  const auto late = receiver.recv();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "channel closed");
}

}  // namespace
}  // namespace bv::shell
