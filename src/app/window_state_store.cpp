#include "app/window_state_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
  // Written beside the file under a new name of its own and renamed over it,
  // so a failed write never leaves a truncated file behind. mkostemp creates
  // the name exclusively (O_CREAT | O_EXCL): nothing that lies there already,
  // a planted link least of all, is ever opened or written through; and the
  // rename replaces a link at the record's own path instead of following it.
  std::string temp = path->string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool written = true;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before it replaces the record: a save at logout is followed by
  // the machine's shutdown.
  if (::fsync(fd) != 0) written = false;
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temp.c_str(), path->c_str()) != 0) ::unlink(temp.c_str());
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
