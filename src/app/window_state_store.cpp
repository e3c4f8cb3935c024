#include "app/window_state_store.hpp"

#include <fstream>
#include <system_error>

#include "app/main_window_names.hpp"

namespace bv::app {

bool WindowStateStore::with_record(const std::function<void(std::optional<PersistedWindowState>&)>& fn) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  try {
    fn(record_);
  } catch (...) {
    broken_ = true;
  }
  return true;
}

bool WindowStateStore::broken() {
  std::lock_guard lock(mutex_);
  return broken_;
}

std::optional<std::filesystem::path> window_state_path(const shell::AppHandle& app) {
  auto dir = app.app_roaming_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "window-state.json";
}

void write_window_state(const shell::AppHandle& app, const PersistedWindowState& state) {
  auto path = window_state_path(app);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  const std::string text = format_window_state(state);
  // Written beside the file and renamed over it, so a failed write never
  // leaves a truncated file behind.
  std::filesystem::path temp = *path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, *path, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

void save_main_window_state(const shell::AppHandle& app) {
  auto& store = app.state<WindowStateStore>();
  if (store.restoring.load(std::memory_order_acquire)) return;

  auto window = app.find_window(kMainWindowLabel);
  if (!window) {
    // `main` is gone (as at exit): write the last record unchanged.
    store.with_record([&](std::optional<PersistedWindowState>& record) {
      if (record) write_window_state(app, *record);
    });
    return;
  }

  const bool maximized = window->is_maximized().value_or(false);
  const bool minimized = window->is_minimized().value_or(false);
  store.with_record([&](std::optional<PersistedWindowState>& record) {
    if (!record) record = kDefaultWindowState;
    record->maximized = maximized;
    if (!maximized && !minimized) {
      if (auto position = window->outer_position()) {
        record->x = position->x;
        record->y = position->y;
      }
      if (auto size = window->inner_size(); size && is_recordable_size(size->width, size->height)) {
        record->width = size->width;
        record->height = size->height;
      }
    }
    write_window_state(app, *record);
  });
}

}  // namespace bv::app
