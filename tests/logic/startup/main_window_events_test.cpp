/*
 * Fires window events at `main` after a first-start setup and checks two results: the layout calls
 * made on the fake platform, and the record held in memory by the window-state store. `SetUp`
 * gives the fake window a known size and position, stores the matching `kNormal` record, deletes
 * the state file and clears the call log. This way each test starts from that record with no file
 * present. `bounds` reads the last layout call for a webview, because one event sequence can lay
 * out several times.
 */
#include "startup_fixture.hpp"

namespace bv::app::testing {
namespace {

namespace we = shell::window_event;

// Setup has run (first start); the store holds `kNormal`.
class MainWindowEvents : public StartupTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_setup().has_value());
    main_ = fake_.window("main");
    ASSERT_NE(main_, nullptr);
    main_->inner_size = {1000, 700};
    main_->outer_position = {30, 40};
    set_stored(kNormal);
    std::filesystem::remove(state_file());
    fake_.clear_calls();
  }
  void fire(const shell::WindowEvent& event) { fake_.fire_window_event("main", event); }
  std::string bounds(const char* label) const {
    auto calls = calls_with(std::string("set_webview_bounds ") + label);
    // Gives the most recent bounds call for that label, or an empty string when there was none.
    return calls.empty() ? "" : calls.back();
  }

  // Fields are x, y, width, height and maximized. They match the geometry `SetUp` gives the fake
  // window.
  static constexpr PersistedWindowState kNormal{30, 40, 1000, 700, false};
  bv::testing::FakeWindow* main_ = nullptr;
};

TEST_F(MainWindowEvents, AResizeLaysOutAndRecordsTheWindowsOwnSize) {
  // The layout follows the event; the record asks the window again.
  main_->inner_size = {1100, 850};
  // The layout uses the event's 1200x900: the titlebar is 1200x40 and the content is 900-40=860
  // high. The record uses the window's own 1100x850.
  fire(we::Resized{{1200, 900}});
  EXPECT_EQ(bounds("titlebar"), "set_webview_bounds titlebar 0,0 1200x40");
  EXPECT_EQ(bounds("content"), "set_webview_bounds content 0,40 1200x860");
  EXPECT_EQ(stored(), (PersistedWindowState{30, 40, 1100, 850, false}));
  EXPECT_FALSE(std::filesystem::exists(state_file()));  // memory only
}

TEST_F(MainWindowEvents, AResizeUsesTheScaleFactor) {
  main_->scale_factor = 1.5;
  main_->inner_size = {1920, 1200};
  // At scale 1.5, 1920/1.5=1280 wide and 1200/1.5=800 high, less the 40 of the titlebar gives 760.
  fire(we::Resized{{1920, 1200}});
  EXPECT_EQ(bounds("titlebar"), "set_webview_bounds titlebar 0,0 1280x40");
  EXPECT_EQ(bounds("content"), "set_webview_bounds content 0,40 1280x760");
}

TEST_F(MainWindowEvents, AnUnreadableScaleFactorCountsAsOne) {
  main_->scale_factor = 2.0;
  fake_.fail("window_scale_factor", "no factor");
  // With the factor read failing, 1000 is divided by 1, not by the fake's 2.0, giving width 1000
  // instead of 500.
  fire(we::Resized{{1000, 700}});
  EXPECT_EQ(bounds("titlebar"), "set_webview_bounds titlebar 0,0 1000x40");
}

TEST_F(MainWindowEvents, WhileRestoringOnlyTheLayoutHappens) {
  store().restoring.store(true);
  main_->inner_size = {1200, 900};
  fire(we::Resized{{1200, 900}});
  fire(we::Moved{{5, 6}});
  // A close while restoring writes no file and leaves the window's record as it was.
  fake_.request_close("main");
  store().restoring.store(false);
  EXPECT_EQ(bounds("content"), "set_webview_bounds content 0,40 1200x860");
  EXPECT_EQ(stored(), kNormal);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(MainWindowEvents, MaximizingKeepsTheNormalGeometry) {
  main_->maximized = true;
  main_->inner_size = {1920, 1050};
  // Neither the maximized size nor the move to 0,0 replaces the stored normal rectangle; only the
  // maximized flag changes.
  fire(we::Resized{{1920, 1050}});
  fire(we::Moved{{0, 0}});
  EXPECT_EQ(bounds("content"), "set_webview_bounds content 0,40 1920x1010");
  EXPECT_EQ(stored(), (PersistedWindowState{30, 40, 1000, 700, true}));

  main_->maximized = false;
  main_->inner_size = {1100, 800};
  fire(we::Resized{{1100, 800}});
  EXPECT_EQ(stored(), (PersistedWindowState{30, 40, 1100, 800, false}));
}

TEST_F(MainWindowEvents, MinimizingRecordsOnlyTheState) {
  main_->minimized = true;
  // A minimized window's zero size is laid out as width 1 and content height max(0-40, 1)=1. The
  // stored rectangle keeps its values.
  fire(we::Resized{{0, 0}});
  fire(we::Moved{{-32000, -32000}});
  EXPECT_EQ(bounds("titlebar"), "set_webview_bounds titlebar 0,0 1x40");
  EXPECT_EQ(bounds("content"), "set_webview_bounds content 0,40 1x1");
  EXPECT_EQ(stored(), kNormal);
}

TEST_F(MainWindowEvents, TooSmallASizeIsNotRecordedButMovesAre) {
  // The window's own size decides, not the event's.
  for (const shell::PhysicalSize size : {shell::PhysicalSize{399, 1000}, shell::PhysicalSize{1000, 299}}) {
    main_->inner_size = size;
    fire(we::Resized{{1200, 1000}});
  }
  fire(we::Moved{{7, 8}});
  EXPECT_EQ(stored(), (PersistedWindowState{7, 8, 1000, 700, false}));
  main_->inner_size = {400, 300};
  // The event says 390x290 but the window reports 400x300, which is at the minimum and so is
  // stored.
  fire(we::Resized{{390, 290}});
  EXPECT_EQ(stored(), (PersistedWindowState{7, 8, 400, 300, false}));
}

TEST_F(MainWindowEvents, AnEmptyStoreIsStartedOnlyByAResize) {
  set_stored(std::nullopt);
  fire(we::Moved{{7, 8}});
  EXPECT_EQ(stored(), std::nullopt);
  main_->maximized = true;
  // With no record, a move stores nothing. A resize creates a record at 0,0 with the event's
  // 200x100 and the current maximized flag.
  fire(we::Resized{{200, 100}});  // the event's size, without the minimum test
  EXPECT_EQ(stored(), (PersistedWindowState{0, 0, 200, 100, true}));
}

TEST_F(MainWindowEvents, AScaleChangeLaysOutFromTheEventAlone) {
  // Only the event's factor and size are used: 2000/2=1000 wide, 1000/2=500 high, less 40 gives
  // 460.
  fire(we::ScaleFactorChanged{2.0, {2000, 1000}});
  EXPECT_EQ(bounds("titlebar"), "set_webview_bounds titlebar 0,0 1000x40");
  EXPECT_EQ(bounds("content"), "set_webview_bounds content 0,40 1000x460");
  EXPECT_EQ(stored(), kNormal);
}

TEST_F(MainWindowEvents, ACloseRequestWritesTheFileAndTheWindowCloses) {
  main_->outer_position = {50, 60};
  // The file holds the outer position at the moment of closing, 50,60, not the stored 30,40.
  EXPECT_TRUE(fake_.request_close("main"));
  EXPECT_EQ(fake_.window("main"), nullptr);
  EXPECT_EQ(read_state_file(), (PersistedWindowState{50, 60, 1000, 700, false}));
}

TEST_F(MainWindowEvents, OtherEventsChangeNothing) {
  fire(we::Focused{true});
  fire(we::ThemeChanged{});
  // Neither event leads to any platform call.
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(stored(), kNormal);
}

}  // namespace
}  // namespace bv::app::testing
