/*
 * Tests how save_main_window_state captures the main window's geometry into the managed
 * WindowStateStore and into the record file in the application's roaming data folder, all on the
 * fake shell that StartupTest builds. Each test shapes the fake "main" window's fields or injects
 * query failures, calls the save, then compares the in-memory record from stored() with what
 * read_state_file reads back. The record is ordered x, y, width, height, maximized. Further tests
 * cover which run events save, the saves along a full close sequence, and a store that stays
 * broken once a callback throws while holding its lock.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "lib/run.hpp"
#include "shell/facilities/deep_link.hpp"
#include "startup_fixture.hpp"

namespace bv::app::testing {
namespace {

class SaveMainWindowState : public StartupTest {
 protected:
  // ASSERT_TRUE ends the test at once if the window cannot be built, so every test body can rely
  // on a live "main" window in the fake.
  void SetUp() override { ASSERT_TRUE(app_.build_window(shell::WindowBuilder("main")).has_value()); }
};

TEST_F(SaveMainWindowState, CapturesTheLiveWindowIntoAnEmptyStore) {
  auto* main = fake_.window("main");
  main->outer_position = {-5, 7};
  main->inner_size = {1111, 777};
  save_main_window_state(app_);
  // The physical position and inner size go into the record exactly as the fake reports them, and
  // maximized is false because the fake window was never maximized.
  const PersistedWindowState expected{-5, 7, 1111, 777, false};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(read_state_file(), expected);
}

TEST_F(SaveMainWindowState, TooSmallASizeKeepsTheDefault) {
  fake_.window("main")->inner_size = {399, 1000};
  save_main_window_state(app_);
  // A 399 wide window is rejected even though it is 1000 tall, and with an empty store the default
  // record 0,0 1280x840 is written instead. The 400x300 window is then kept, so the lower bound
  // lies between these two sizes.
  EXPECT_EQ(read_state_file(), (PersistedWindowState{0, 0, 1280, 840, false}));
  fake_.window("main")->inner_size = {400, 300};
  save_main_window_state(app_);
  EXPECT_EQ(read_state_file(), (PersistedWindowState{0, 0, 400, 300, false}));
}

TEST_F(SaveMainWindowState, MaximizedOrMinimizedKeepsTheNormalGeometry) {
  set_stored(PersistedWindowState{1, 2, 900, 600, false});
  auto* main = fake_.window("main");
  main->outer_position = {0, 0};
  main->inner_size = {1920, 1080};
  main->maximized = true;
  save_main_window_state(app_);
  // While maximized, the 1920x1080 full-screen geometry is ignored: the earlier normal geometry
  // 1,2 900x600 stays and only the flag turns true.
  EXPECT_EQ(read_state_file(), (PersistedWindowState{1, 2, 900, 600, true}));
  main->maximized = false;
  main->minimized = true;
  save_main_window_state(app_);
  // Minimizing also keeps the normal geometry, and the flag follows the unmaximized window back to
  // false.
  EXPECT_EQ(read_state_file(), (PersistedWindowState{1, 2, 900, 600, false}));
}

TEST_F(SaveMainWindowState, FailedQueriesKeepTheRecord) {
  set_stored(PersistedWindowState{1, 2, 900, 600, true});
  fake_.fail("is_window_maximized", "no");
  fake_.fail("window_outer_position", "no");
  fake_.fail("window_inner_size", "no");
  save_main_window_state(app_);
  // When all three queries fail, the stored position and size survive but the flag reads false
  // rather than the stored true.
  EXPECT_EQ(read_state_file(), (PersistedWindowState{1, 2, 900, 600, false}));
}

TEST_F(SaveMainWindowState, WithoutMainTheStoredRecordIsWrittenUnchanged) {
  fake_.destroy_window("main");
  save_main_window_state(app_);
  // With no main window and an empty store there is nothing to write, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(state_file()));  // empty store: nothing
  set_stored(PersistedWindowState{3, 4, 800, 500, true});
  save_main_window_state(app_);
  EXPECT_EQ(read_state_file(), (PersistedWindowState{3, 4, 800, 500, true}));
}

TEST_F(SaveMainWindowState, WhileRestoringNothingIsWritten) {
  set_stored(PersistedWindowState{3, 4, 800, 500, true});
  // restoring is an atomic flag on the store, and it is reset straight after the save so that
  // nothing later in the fixture still sees it set.
  store().restoring.store(true);
  save_main_window_state(app_);
  store().restoring.store(false);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

// The record is replaced whole by a file of its own: whatever lies at the
// record's path or at a temporary name beside it, a link to a file outside
// the folder above all, is replaced or left alone, never written through.
TEST_F(SaveMainWindowState, TheFileIsReplacedWholeAndNeverThroughALink) {
  namespace fs = std::filesystem;
  // The record lives directly in this folder, and the `outside` file sits one level above it, so a
  // write through a planted link would land outside the folder.
  const fs::path folder = state_file().parent_path();
  const fs::path outside = folder.parent_path() / "outside.txt";
  struct Case {
    const char* what;
    bool old_record;      // a record (too long to be read) is there
    const char* link_at;  // a link to `outside` at this name in the folder
  };
  const Case cases[] = {
      {"an old record", true, nullptr},
      {"a link at the old temporary name, no record yet", false, "window-state.json.tmp"},
      {"a link at the old temporary name beside a record", true, "window-state.json.tmp"},
      {"a link at the record's own name", false, "window-state.json"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    // 4096 spaces followed by text make an existing file that read_state_file cannot take as a
    // record, so only a fresh write can make the later read succeed.
    if (c.old_record) write_state_file(std::string(4096, ' ') + "garbage");
    std::ofstream(outside, std::ios::binary | std::ios::trunc) << "not yours";
    if (c.link_at) fs::create_symlink(outside, folder / c.link_at);
    save_main_window_state(app_);
    // symlink_status does not follow links, so a link left at the record's own name fails this
    // check even when its target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_file()))) << c.what;
    EXPECT_TRUE(read_state_file().has_value()) << c.what;
    std::ifstream in(outside, std::ios::binary);
    // The outside file must still hold exactly its planted text, which shows nothing was written
    // through either link.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not yours") << c.what;
    // No temporary file is left behind; a planted link stays as it was.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"window-state.json"};
    // A link at the record's own name is expected to be replaced by the record itself, so only a
    // link at the temporary name is still listed afterwards.
    if (c.link_at && std::string_view(c.link_at) != "window-state.json") expected.emplace_back(c.link_at);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << c.what;
  }
  // The outside file lies beyond the folder that the loop wipes, so it is removed here by hand.
  fs::remove(outside);
}

TEST_F(SaveMainWindowState, AnUnknownFolderWritesNothing) {
  // Every folder the test has, the working folder included, lies under `root`.
  const auto root = std::filesystem::temp_directory_path() / ("bv-unknown-folder-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "work");
  fake_.set_data_dirs(root / "config", root / "data");
  const auto previous = std::filesystem::current_path();
  // Making `root/work` the working folder means any write through a relative path would land under
  // `root` and be caught by the walk below.
  std::filesystem::current_path(root / "work");
  fake_.fail("app_roaming_data_dir", "no folder");
  save_main_window_state(app_);
  // The previous working folder is restored before `root` is removed, so the process never sits in
  // a deleted folder.
  std::filesystem::current_path(previous);
  // Even with no folder available, the in-memory record is still updated.
  EXPECT_TRUE(stored().has_value());
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Only the work folder that the test created itself is left out of the list of written paths.
    if (entry.path() != root / "work") written.push_back(entry.path().string());
  }
  std::filesystem::remove_all(root);
  EXPECT_EQ(written, std::vector<std::string>{});
}

TEST_F(SaveMainWindowState, ExitRequestAndExitSaveOtherRunEventsDoNot) {
  set_stored(PersistedWindowState{3, 4, 800, 500, false});
  // With main gone, each save writes the stored record unchanged, so the file's content is known
  // exactly in advance.
  fake_.destroy_window("main");
  lib::on_run_event(app_, shell::run_event::Ready{});
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  lib::on_run_event(app_, shell::run_event::ExitRequested{});
  EXPECT_TRUE(std::filesystem::exists(state_file()));
  std::filesystem::remove(state_file());
  // The file was removed after the exit request, so this check sees only what the Exit event
  // itself wrote.
  lib::on_run_event(app_, shell::run_event::Exit{});
  EXPECT_EQ(read_state_file(), (PersistedWindowState{3, 4, 800, 500, false}));
}

// The whole sequence of an ordinary close on the shell: close request, exit
// request, the loop ends, then the exit event. Each of the three saves must
// reach the file; the one at the exit event runs after the loop has ended.
TEST(ExitSequence, TheExitEventWritesTheFileAfterTheLoopHasEnded) {
  bv::testing::FakeShell shell(StartupTest::context_without_updater());
  // The store, the deep-link plugin and setup_app are put together here the way the program
  // assembles its shell, so the saves come from the real wiring rather than direct calls.
  shell.builder().manage(WindowStateStore{});
  shell.builder().plugin(shell::deep_link_plugin());
  shell.builder().setup(setup_app);
  shell::AppHandle app = shell.build();
  const auto file = *app.app_roaming_data_dir() / "window-state.json";
  std::vector<std::string> seen;
  auto note = [&](const char* when) {
    seen.push_back(std::string(when) + (std::filesystem::exists(file) ? " wrote" : " wrote nothing"));
    std::filesystem::remove(file);  // so that only the next save can make it again
  };
  ::testing::internal::CaptureStdout();
  shell.run(
      [&](shell::AppHandle handle, const shell::RunEvent& event) {
        const bool exit = std::holds_alternative<shell::run_event::Exit>(event);
        // Only ExitRequested and Exit are handed to on_run_event, so any other run event can
        // neither save nor be noted.
        if (!exit && !std::holds_alternative<shell::run_event::ExitRequested>(event)) return;
        lib::on_run_event(handle, event);
        note(exit ? "exit" : "exit request");
      },
      [&](bv::testing::FakePlatform& p) {
        std::filesystem::remove(file);  // the first start's own save
        p.window("main")->outer_position = {12, 34};
        p.window("main")->inner_size = {900, 650};
        // The close request is fired while main still exists, so its save sees the 12,34 900x650
        // geometry.
        p.fire_window_event("main", shell::window_event::CloseRequested{});
        note("close request");
        // Destroying main removes the last window, which the fake reports to the host through
        // on_last_window_destroyed.
        p.destroy_window("main");
      });
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen, (std::vector<std::string>{"close request wrote", "exit request wrote", "exit wrote"}));
}

TEST(WindowStateStoreMutex, AFailureWhileHeldBreaksItForGood) {
  WindowStateStore store;
  EXPECT_TRUE(store.with_record([](auto& r) { r = PersistedWindowState{1, 1, 500, 500, false}; }));
  // with_record still returns true when the callback throws: the exception is absorbed and the
  // store is marked broken instead.
  EXPECT_TRUE(store.with_record([](auto&) { throw std::runtime_error("failed while holding"); }));
  EXPECT_TRUE(store.broken());
  bool ran = false;
  // Once the store is broken, with_record returns false without running the callback at all.
  EXPECT_FALSE(store.with_record([&](auto&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace bv::app::testing
