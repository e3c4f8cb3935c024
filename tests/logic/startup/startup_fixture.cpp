/*
 * Implements the startup fixture. The application is built on the fake shell with a window-state
 * store and the deep-link plugin, and the two startup environment variables are cleared on
 * construction and destruction. Helpers read and write `window-state.json` in the app's roaming
 * data folder. Others copy or replace the store's record through `with_record`. `run_setup` runs
 * `setup_app` while capturing both output streams and keeps only the program's own diagnostic
 * lines. Call-log helpers search the fake's recorded calls by prefix.
 */
#include "startup_fixture.hpp"

#include <cstdlib>
#include <charconv>
#include <fstream>
#include <sstream>

#include "app/setup.hpp"
#include "manifest/config.hpp"
#include "shell/facilities/deep_link.hpp"

namespace bv::app::testing {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Only the program's own diagnostic lines.
  for (std::string line; std::getline(in, line);) {
    // Keeping only `[desktop][` lines means other printed output cannot upset exact comparisons of
    // output lines.
    if (line.starts_with("[desktop][")) lines.push_back(line);
  }
  return lines;
}

shell::AppHandle build_app(bv::testing::FakeShell& shell) {
  // The store must be managed before `build`, or `store()` could not find it in the application.
  shell.builder().manage(WindowStateStore{});
  shell.builder().plugin(shell::deep_link_plugin());
  return shell.build();
}

}  // namespace

std::string logical(double w, double h) {
  // `to_chars` without a format writes the shortest text that reads back to the same double. For
  // example, `logical(1280, 800)` gives `1280x800`.
  auto shortest = [](double v) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
  };
  return shortest(w) + "x" + shortest(h);
}

StartupTest::StartupTest() : fake_(shell_.platform()), app_(build_app(shell_)) {
  // Clearing these lets no variable from the host environment change the first page that setup
  // picks.
  unsetenv("BRENVOLTA_SPIKE_LOCAL");
  unsetenv("BRENVOLTA_APP_URL");
}

StartupTest::~StartupTest() {
  unsetenv("BRENVOLTA_SPIKE_LOCAL");
  unsetenv("BRENVOLTA_APP_URL");
}

manifest::ApplicationContext StartupTest::context_without_updater() {
  auto context = manifest::build_app_context(manifest::make_builtin_page_assets());
  auto config = *context.configuration;
  // Without the updater facility, setup starts no update task and makes no network connection.
  config.facilities.erase("updater");
  context.configuration = std::make_shared<const manifest::ApplicationConfig>(std::move(config));
  return context;
}

std::filesystem::path StartupTest::state_file() const {
  auto dir = app_.app_roaming_data_dir();
  EXPECT_TRUE(dir.has_value());
  return *dir / "window-state.json";
}

void StartupTest::write_state_file(const std::string& text) const {
  // The folder is created first. `trunc` replaces any earlier content.
  std::filesystem::create_directories(state_file().parent_path());
  std::ofstream(state_file(), std::ios::binary | std::ios::trunc) << text;
}

std::optional<PersistedWindowState> StartupTest::read_state_file() const {
  std::ifstream in(state_file(), std::ios::binary);
  // A missing file gives no value without failing the test. Content that does not parse records a
  // failure showing the text.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto state = read_persisted_window_state(text.str());
  EXPECT_TRUE(state.has_value()) << text.str();
  if (!state) return std::nullopt;
  return *state;
}

WindowStateStore& StartupTest::store() const { return app_.state<WindowStateStore>(); }

std::optional<PersistedWindowState> StartupTest::stored() const {
  std::optional<PersistedWindowState> copy;
  // The record is copied inside the store's callback, so the caller gets a snapshot it can keep.
  store().with_record([&](std::optional<PersistedWindowState>& r) { copy = r; });
  return copy;
}

void StartupTest::set_stored(std::optional<PersistedWindowState> record) const {
  store().with_record([&](std::optional<PersistedWindowState>& r) { r = record; });
}

shell::Status StartupTest::run_setup() {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto status = setup_app(app_);
  // Both streams are read back and filtered to diagnostic lines before the status is returned.
  out_lines_ = split_lines(::testing::internal::GetCapturedStdout());
  err_lines_ = split_lines(::testing::internal::GetCapturedStderr());
  return status;
}

std::vector<std::string> StartupTest::calls_with(std::string_view prefix) const {
  return fake_.calls_starting_with(prefix);
}

long StartupTest::call_index(std::string_view prefix) const {
  const auto calls = fake_.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with(prefix)) return static_cast<long>(i);
  }
  // No matching call gives -1.
  return -1;
}

}  // namespace bv::app::testing
