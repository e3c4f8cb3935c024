#pragma once
// Ordinary webview downloads: staged, then saved through a save dialog.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace bv::downloads {

// The native downloads in flight: per source URL, the staged files in the
// order they were requested. Used on the event-loop thread only; the lock is
// held around the map operation alone.
class DownloadTracker {
 public:
  struct Entry {
    std::filesystem::path staged_path;
    std::string file_name;  // sanitised, as the lines and the dialog show it
    std::uint64_t download = 0;  // the shell's number of the download staged here
  };

  DownloadTracker() = default;
  DownloadTracker(DownloadTracker&& other) noexcept;
  DownloadTracker& operator=(DownloadTracker&& other) noexcept;

  // Appends an entry to the queue of `url`; nothing is recorded when the
  // tracker is poisoned. False when nothing was recorded.
  bool push(const std::string& url, Entry entry);
  // Takes the entry of `url` that a finished download answers to (the key
  // goes with its last entry): the one of the same download, else the one
  // staged at `staged_path`. None when the download has no entry (it was
  // never staged, or not recorded) or the tracker is poisoned: another
  // download's entry is never taken.
  [[nodiscard]] std::optional<Entry> take(const std::string& url, std::uint64_t download,
                                          const std::optional<std::filesystem::path>& staged_path);

  [[nodiscard]] bool poisoned() const;
  // Number of entries recorded for `url`.
  [[nodiscard]] std::size_t pending(const std::string& url) const;
  [[nodiscard]] std::size_t url_count() const;
  // Marks the tracker broken, as an operation that failed half-way would.
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, std::deque<Entry>> pending_;
};

// What a finished download's save dialog needs.
struct SaveJob {
  std::filesystem::path staged_path;
  std::string file_name;
};

// The download handler: true lets a requested download go to the
// destination as left in the event (the staging folder), false cancels it.
// A finished event always answers true.
bool on_download(const shell::AppHandle& app, shell::DownloadEvent& event);

// The download handler of `content` and child windows.
bool forward_download_event(const shell::AppHandle& app, shell::Webview webview, shell::DownloadEvent& event);

// At start-up: removes the staged files that no running instance of the
// program owns any more (see remove_abandoned_instance_folders).
void remove_abandoned_downloads(const shell::AppHandle& app);

// The save dialog's completion for a staged download: moves the file to the
// chosen destination, or deletes it when the dialog was cancelled.
void complete_download_save(const shell::AppHandle& app, const SaveJob& job,
                            const std::optional<std::filesystem::path>& destination);

}  // namespace bv::downloads
