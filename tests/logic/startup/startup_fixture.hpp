#pragma once
// An application on the fake shell with the run step's managed state and
// facilities, for the start-up and window tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/persisted_window_state.hpp"
#include "app/window_state_store.hpp"
#include "fake_platform.hpp"

namespace bv::app::testing {

class StartupTest : public ::testing::Test {
 public:
  // The context of the program without the update facility, so no test
  // reaches a release server.
  static manifest::ApplicationContext context_without_updater();

 protected:
  StartupTest();
  ~StartupTest() override;

  [[nodiscard]] std::filesystem::path state_file() const;
  void write_state_file(const std::string& text) const;
  [[nodiscard]] std::optional<PersistedWindowState> read_state_file() const;
  [[nodiscard]] WindowStateStore& store() const;
  [[nodiscard]] std::optional<PersistedWindowState> stored() const;
  void set_stored(std::optional<PersistedWindowState> record) const;
  // Runs setup_app, capturing standard output and error as lines.
  shell::Status run_setup();
  [[nodiscard]] std::vector<std::string> calls_with(std::string_view prefix) const;
  // Index of the first log line that starts with `prefix`, or -1.
  [[nodiscard]] long call_index(std::string_view prefix) const;

  bv::testing::FakeShell shell_{context_without_updater()};
  bv::testing::FakePlatform& fake_;
  shell::AppHandle app_;
  std::vector<std::string> out_lines_;
  std::vector<std::string> err_lines_;
};

// "1280x800" as the fake's log prints logical sizes.
std::string logical(double w, double h);

}  // namespace bv::app::testing
