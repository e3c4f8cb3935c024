#pragma once
// The managed store of `main`'s geometry, and writing it to window-state.json.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "app/persisted_window_state.hpp"
#include "shell/app.hpp"

namespace bv::app {

class WindowStateStore {
 public:
  WindowStateStore() = default;
  // Managed state is moved in once, at registration; a fresh store results.
  WindowStateStore(WindowStateStore&&) noexcept {}
  WindowStateStore& operator=(WindowStateStore&&) = delete;

  // True while setup restores the window: nothing is recorded or saved then.
  std::atomic<bool> restoring{false};

  // Runs `fn` on the record under the mutex. Returns false (without running
  // it) when the mutex is broken. A failure escaping from `fn` breaks the
  // mutex for good and is swallowed.
  bool with_record(const std::function<void(std::optional<PersistedWindowState>&)>& fn);

  [[nodiscard]] bool broken();

 private:
  std::mutex mutex_;
  bool broken_ = false;
  std::optional<PersistedWindowState> record_;
};

// $roaming/<identifier>/window-state.json, or none when the folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> window_state_path(const shell::AppHandle& app);

// Writes the record as the file's whole content; silent on every failure.
void write_window_state(const shell::AppHandle& app, const PersistedWindowState& state);

// Captures the live geometry of `main` into the store and writes the file
// (the stored record alone when `main` is gone); nothing while restoring.
void save_main_window_state(const shell::AppHandle& app);

}  // namespace bv::app
