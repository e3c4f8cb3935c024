/*
 * Tests save_main_window_state and WindowStateStore against the startup fixture's fake shell. Each
 * fixture test starts with a "main" window, sets that fake window's geometry, failures or
 * lifetime, then calls the save. It compares both the in-memory record (stored()) and the file on
 * disk (read_state_file()). The last test drives WindowStateStore::with_record directly, with no
 * shell.
 */
#include <stdexcept>

#include "lib/run.hpp"
#include "startup_fixture.hpp"

namespace bv::app::testing {
namespace {

class SaveMainWindowState : public StartupTest {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.build_window(shell::WindowBuilder("main")).has_value()); }
};

TEST_F(SaveMainWindowState, CapturesTheLiveWindowIntoAnEmptyStore) {
  auto* main = fake_.window("main");
  main->outer_position = {-5, 7};
  main->inner_size = {1111, 777};
  save_main_window_state(app_);
  const PersistedWindowState expected{-5, 7, 1111, 777, false};
  // The in-memory record and the file must both match, so the save fills the store and also writes
  // it out.
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(read_state_file(), expected);
}

TEST_F(SaveMainWindowState, TooSmallASizeKeepsTheDefault) {
  // A width of 399 is refused, so the default record (0,0, 1280x840) is written. 400x300 is then
  // accepted, so that size passes the lower bounds.
  fake_.window("main")->inner_size = {399, 1000};
  save_main_window_state(app_);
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
  // Only the maximized flag is taken; the 1920x1080 maximized geometry is not, so the earlier
  // 1,2,900,600 stays.
  save_main_window_state(app_);
  EXPECT_EQ(read_state_file(), (PersistedWindowState{1, 2, 900, 600, true}));
  main->maximized = false;
  // Minimized also keeps the stored geometry, and the maximized flag is recorded as false.
  main->minimized = true;
  save_main_window_state(app_);
  EXPECT_EQ(read_state_file(), (PersistedWindowState{1, 2, 900, 600, false}));
}

TEST_F(SaveMainWindowState, FailedQueriesKeepTheRecord) {
  set_stored(PersistedWindowState{1, 2, 900, 600, true});
  fake_.fail("is_window_maximized", "no");
  fake_.fail("window_outer_position", "no");
  fake_.fail("window_inner_size", "no");
  // Position and size keep their stored values, while the failed maximized query ends up as false.
  save_main_window_state(app_);
  EXPECT_EQ(read_state_file(), (PersistedWindowState{1, 2, 900, 600, false}));
}

TEST_F(SaveMainWindowState, WithoutMainTheStoredRecordIsWrittenUnchanged) {
  fake_.destroy_window("main");
  save_main_window_state(app_);
  EXPECT_FALSE(std::filesystem::exists(state_file()));  // empty store: nothing
  set_stored(PersistedWindowState{3, 4, 800, 500, true});
  save_main_window_state(app_);
  EXPECT_EQ(read_state_file(), (PersistedWindowState{3, 4, 800, 500, true}));
}

TEST_F(SaveMainWindowState, WhileRestoringNothingIsWritten) {
  set_stored(PersistedWindowState{3, 4, 800, 500, true});
  // The restoring flag blocks the write even though a stored record exists.
  store().restoring.store(true);
  save_main_window_state(app_);
  store().restoring.store(false);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(SaveMainWindowState, TheFileIsReplacedWhole) {
  // Old content longer than the new record must not survive, and no .tmp sibling may be left next
  // to the file.
  write_state_file(std::string(4096, ' ') + "garbage");
  save_main_window_state(app_);
  EXPECT_TRUE(read_state_file().has_value());
  EXPECT_FALSE(std::filesystem::exists(state_file().string() + ".tmp"));
}

TEST_F(SaveMainWindowState, AnUnknownFolderWritesNothing) {
  fake_.fail("app_roaming_data_dir", "no folder");
  save_main_window_state(app_);
  // The folder lookup fails, so nothing reaches disk, yet the in-memory record is still filled.
  EXPECT_TRUE(stored().has_value());
}

TEST_F(SaveMainWindowState, ExitRequestAndExitSaveOtherRunEventsDoNot) {
  set_stored(PersistedWindowState{3, 4, 800, 500, false});
  fake_.destroy_window("main");
  // With main gone, each save writes the stored record unchanged, so any file that appears comes
  // from the event alone.
  lib::on_run_event(app_, shell::run_event::Ready{});
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  lib::on_run_event(app_, shell::run_event::ExitRequested{});
  EXPECT_TRUE(std::filesystem::exists(state_file()));
  // Removed so that the Exit save is seen on its own.
  std::filesystem::remove(state_file());
  lib::on_run_event(app_, shell::run_event::Exit{});
  EXPECT_EQ(read_state_file(), (PersistedWindowState{3, 4, 800, 500, false}));
}

TEST(WindowStateStoreMutex, AFailureWhileHeldBreaksItForGood) {
  WindowStateStore store;
  // with_record reports true when it ran the callback. It still reports true for one that throws,
  // but the throw leaves the store broken, and later calls return false without running the
  // callback.
  EXPECT_TRUE(store.with_record([](auto& r) { r = PersistedWindowState{1, 1, 500, 500, false}; }));
  EXPECT_TRUE(store.with_record([](auto&) { throw std::runtime_error("failed while holding"); }));
  EXPECT_TRUE(store.broken());
  bool ran = false;
  EXPECT_FALSE(store.with_record([&](auto&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace bv::app::testing
