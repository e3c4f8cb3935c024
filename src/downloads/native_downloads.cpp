/*
 * Handles the engine's download events for ordinary webview downloads. A request has its
 * destination redirected into this process's own instance folder under the staging folder, and is
 * recorded in the app's DownloadTracker under its URL. A finish takes that record back. A failed
 * download has its staged file deleted; a successful one opens a save dialog, whose answer
 * complete_download_save uses to move or delete the file. DownloadTracker keeps per-URL queues
 * under a mutex and stops accepting or giving entries once an insertion has thrown.
 * remove_abandoned_downloads clears, at start, the instance folders no running process holds.
 */
#include "downloads/native_downloads.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "downloads/file_io.hpp"
#include "downloads/file_names.hpp"
#include "downloads/staging.hpp"
#include "policy/redact.hpp"

namespace bv::downloads {
namespace {

// The last component of a path when it is an ordinary name in valid UTF-8.
std::optional<std::string> usable_file_name(const std::filesystem::path& path) {
  // Trailing "." components are stripped first, so "/a/b/." yields "b", while "/a/b/" (no file
  // name) and a final ".." yield nothing.
  std::filesystem::path p = path;
  while (p.has_filename() && p.filename() == ".") p = p.parent_path();
  if (!p.has_filename() || p.filename() == "..") return std::nullopt;
  std::string name = p.filename().string();
  // A name that is not valid UTF-8 is refused, so the caller falls back to a name taken from the
  // URL.
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Callers test the result for null and then simply skip recording or matching.
DownloadTracker* tracker_of(const shell::AppHandle& app) { return app.try_state<DownloadTracker>(); }

bool on_requested(const shell::AppHandle& app, shell::download_event::Requested& event) {
  const std::string label = policy::redact_url_text_for_log(event.url);
  const std::optional<std::string> proposed = usable_file_name(event.destination);
  // The destination the engine proposes wins over the URL; either way the name is sanitised before
  // it is used in the staged name, the log line and the dialog.
  const std::string name = sanitize_file_name(proposed ? *proposed : file_name_from_url(event.url));

  std::optional<std::filesystem::path> local_data_dir;
  // Without a local data folder, prepare_staging_folder falls back to the private folder under the
  // system temporary directory.
  if (auto dir = app.app_local_data_dir()) local_data_dir = std::move(*dir);
  // Staged in this instance's own folder: another start of the program
  // then removes only what no running instance is still saving.
  auto folder = prepare_staging_folder(local_data_dir);
  // The instance folder is only claimed once the shared root exists; either failure leaves the
  // error text in `folder`.
  if (folder) folder = claim_instance_folder(*folder);
  if (!folder) {
    app.print_stderr_line("[desktop][download] Failed creating staging dir: " + folder.error());
    // Returning false makes on_download refuse the download, so nothing is written outside the
    // staging area.
    return false;
  }

  const std::uint64_t counter = take_staged_file_number();
  const std::uint64_t millis = unix_millis_now();
  // With millis 5000, counter 3 and name "a.pdf" the staged file is "5000-3-a.pdf"; the counter
  // keeps two requests in the same millisecond apart.
  std::filesystem::path staged = *folder / staged_file_name(millis, counter, name);

  app.print_stdout_line("[desktop][download] Requested source=" + label + " filename=" + name);
  // The engine writes to the destination left in the event, so the file lands in the instance
  // folder.
  event.destination = staged;
  // push's result is not checked: a download that is not recorded is later handled through the
  // finish event's own path instead.
  if (DownloadTracker* tracker = tracker_of(app)) tracker->push(event.url, {std::move(staged), name, event.id});
  return true;
}

void on_finished(const shell::AppHandle& app, const shell::download_event::Finished& event) {
  const std::string label = policy::redact_url_text_for_log(event.url);

  // Only this download's own request answers to its finish, whatever the
  // outcome: one that failed before it was staged takes nothing.
  std::optional<DownloadTracker::Entry> entry;
  // Matching uses the shell's download number first and the staged path second, so concurrent
  // downloads of one URL each get their own entry back.
  if (DownloadTracker* tracker = tracker_of(app)) entry = tracker->take(event.url, event.id, event.path);

  // The recorded staged path is preferred; without an entry, whatever path the engine reports is
  // used.
  std::optional<std::filesystem::path> path = entry ? std::optional(entry->staged_path) : event.path;
  std::string name;
  if (entry) {
    name = entry->file_name;
  } else if (auto from_path = event.path ? usable_file_name(*event.path) : std::nullopt) {
    name = sanitize_file_name(*from_path);
  } else {
    name = file_name_from_url(event.url);
  }

  if (!event.success) {
    app.print_stderr_line("[desktop][download] Failed source=" + label);
    // A failed download's partial file is deleted when its path is known, so it does not wait for
    // a later start's sweep.
    if (path) remove_file_quietly(*path);
    return;
  }
  if (!path) {
    app.print_stderr_line("[desktop][download] Finished without file path source=" + label);
    return;
  }
  // The job owns the path and name by value and the handle is copied in, because the dialog
  // answers later; the try block keeps exceptions from escaping the dialog's completion.
  app.show_save_dialog(name, [app, job = SaveJob{std::move(*path), name}](std::optional<std::filesystem::path> chosen) {
    try {
      complete_download_save(app, job, chosen);
    } catch (const std::exception& e) {
      app.print_stderr_line(std::string("[desktop][download] Failed saving ") + job.file_name + ": " + e.what());
    }
  });
}

}  // namespace

DownloadTracker::DownloadTracker(DownloadTracker&& other) noexcept {
  // Only `other` needs its lock, since this object is still being built and nobody else can reach
  // it.
  std::lock_guard lock(other.mutex_);
  poisoned_ = other.poisoned_;
  pending_ = std::move(other.pending_);
}

DownloadTracker& DownloadTracker::operator=(DownloadTracker&& other) noexcept {
  // The self-check avoids locking the same mutex twice.
  if (this != &other) {
    // scoped_lock takes both mutexes in a deadlock-free order, whichever tracker is on the left.
    std::scoped_lock lock(mutex_, other.mutex_);
    poisoned_ = other.poisoned_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

bool DownloadTracker::push(const std::string& url, Entry entry) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  try {
    // operator[] creates the URL's empty queue on its first push.
    pending_[url].push_back(std::move(entry));
  } catch (...) {
    // The map may be half-changed: trust it no longer.
    poisoned_ = true;
    return false;
  }
  return true;
}

std::optional<DownloadTracker::Entry> DownloadTracker::take(const std::string& url, std::uint64_t download,
                                                            const std::optional<std::filesystem::path>& staged_path) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  const auto it = pending_.find(url);
  // A URL with no queue, or an empty one, has nothing to answer a finish with.
  if (it == pending_.end() || it->second.empty()) return std::nullopt;
  auto& queue = it->second;
  // Downloads of one URL finish in any order, and some fail before they are
  // staged: only the download itself, or its file, decides.
  auto match = queue.end();
  // A download number of 0 means the shell gave none, so only the path can decide.
  if (download != 0) {
    match = std::find_if(queue.begin(), queue.end(), [&](const Entry& e) { return e.download == download; });
  }
  if (match == queue.end() && staged_path) {
    // Both sides are lexically normalised, so "x/./f" matches "x/f" without touching the file
    // system.
    const std::filesystem::path wanted = staged_path->lexically_normal();
    match = std::find_if(queue.begin(), queue.end(),
                         [&](const Entry& e) { return e.staged_path.lexically_normal() == wanted; });
  }
  if (match == queue.end()) return std::nullopt;
  Entry entry = std::move(*match);
  queue.erase(match);
  // The key is dropped with its last entry, so url_count counts only URLs that still have entries.
  if (queue.empty()) pending_.erase(it);
  return entry;
}

bool DownloadTracker::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

// Unlike take, this count ignores the poisoned flag.
std::size_t DownloadTracker::pending(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(url);
  return it == pending_.end() ? 0 : it->second.size();
}

std::size_t DownloadTracker::url_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void DownloadTracker::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

// Requested events go to on_requested and every other alternative is treated as a finish.
bool on_download(const shell::AppHandle& app, shell::DownloadEvent& event) {
  try {
    if (auto* requested = std::get_if<shell::download_event::Requested>(&event)) return on_requested(app, *requested);
    on_finished(app, std::get<shell::download_event::Finished>(event));
    return true;
  } catch (const std::exception& e) {
    // A handler never fails outward: refuse a request, ignore a finish.
    app.print_stderr_line(std::string("[desktop][download] ") + e.what());
    return std::holds_alternative<shell::download_event::Finished>(event);
  }
}

bool forward_download_event(const shell::AppHandle& app, shell::Webview webview, shell::DownloadEvent& event) {
  { const shell::Webview released = std::move(webview); }
  return on_download(app, event);
}

void remove_abandoned_downloads(const shell::AppHandle& app) {
  try {
    std::optional<std::filesystem::path> local_data_dir;
    if (auto dir = app.app_local_data_dir()) local_data_dir = std::move(*dir);
    // The root is found the same way as in on_requested, so the sweep looks where requests stage
    // their files.
    if (auto root = prepare_staging_folder(local_data_dir)) remove_abandoned_instance_folders(*root);
  } catch (const std::exception&) {
    // Tidying up never stops a start; what stays is tried again next time.
  }
}

void complete_download_save(const shell::AppHandle& app, const SaveJob& job,
                            const std::optional<std::filesystem::path>& destination) {
  if (!destination) {
    app.print_stdout_line("[desktop][download] Save dialog cancelled for " + job.file_name);
    // A cancelled dialog deletes the staged file at once.
    remove_file_quietly(job.staged_path);
    return;
  }
  // A failed move leaves the staged file in the instance folder, where a later start's sweep
  // removes it once this process has ended.
  if (auto moved = move_file(job.staged_path, *destination); !moved) {
    app.print_stderr_line("[desktop][download] Failed saving " + job.file_name + ": " + moved.error());
    return;
  }
  app.print_stdout_line("[desktop][download] Saved " + job.file_name);
}

}  // namespace bv::downloads
