#pragma once
// Ordinary webview downloads: staged, then saved through a save dialog.
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "shell/app.hpp"

namespace bv::downloads {

// The native downloads in flight, per source URL in request order.
class DownloadTracker {
 public:
  struct Entry {
    std::filesystem::path staged_path;
    std::string file_name;
  };
  DownloadTracker() = default;
  DownloadTracker(DownloadTracker&&) noexcept {}
  DownloadTracker& operator=(DownloadTracker&&) noexcept { return *this; }

  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, std::deque<Entry>> pending;
};

// The download handler of `content` and child windows.
bool forward_download_event(const shell::AppHandle& app, shell::Webview webview, shell::DownloadEvent& event);

}  // namespace bv::downloads
