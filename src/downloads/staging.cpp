#include "downloads/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "downloads/file_io.hpp"
#include "downloads/file_names.hpp"

namespace bv::downloads {
namespace {

std::atomic<std::uint64_t> staged_file_counter{1};

constexpr const char* kLockFileName = ".lock";

std::string errno_text() { return os_error_text({errno, std::generic_category()}); }

// Whether the open file `fd` is still the one at `path` (a sweep may have
// removed the path between opening and locking).
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

using Claimed = std::pair<std::filesystem::path, int>;  // the folder and its held lock file

// One try at a fresh instance folder: none when a sweep took it meanwhile
// and another try is worth it.
std::expected<std::optional<Claimed>, std::string> try_claim(const std::filesystem::path& root) {
  std::string pattern = (root / "instance-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_text());
  const std::filesystem::path folder = pattern;
  const std::filesystem::path lock_path = folder / kLockFileName;
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string error = errno_text();
    ::rmdir(folder.c_str());
    return std::unexpected(error);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    // A sweep holds it between our creating and locking it and removes it.
    if (code == EWOULDBLOCK) return std::optional<Claimed>{};
    ::unlink(lock_path.c_str());
    ::rmdir(folder.c_str());
    return std::unexpected(os_error_text({code, std::generic_category()}));
  }
  if (!still_at(fd, lock_path)) {
    ::close(fd);
    return std::optional<Claimed>{};
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return std::optional<Claimed>{Claimed{folder, fd}};
}

// Removes one abandoned instance folder; false when it is (or may be) owned.
bool remove_if_abandoned(const std::filesystem::path& folder) {
  const std::filesystem::path lock_path = folder / kLockFileName;
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;  // being made, or unreadable: its owner is unknown
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at(fd, lock_path)) {
    std::error_code error;
    bool emptied = true;
    try {
      for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename() == kLockFileName) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
        if (ignored) emptied = false;
      }
    } catch (const std::exception&) {
      emptied = false;  // a folder that cannot be read to its end stays
    }
    // The lock file goes last: while it is there, a failed removal is tried
    // again at the next start.
    if (!error && emptied && ::unlink(lock_path.c_str()) == 0) removed = ::rmdir(folder.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

std::expected<std::filesystem::path, std::string> prepare_staging_folder(
    const std::optional<std::filesystem::path>& local_data_dir) {
  if (!local_data_dir) {
    std::error_code error;
    std::filesystem::path temp_root = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(os_error_text(error));
    return prepare_private_staging_folder(temp_root);
  }
  std::filesystem::path folder = *local_data_dir / staging_folder_name;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(os_error_text(error));
  return folder;
}

std::expected<std::filesystem::path, std::string> prepare_private_staging_folder(
    const std::filesystem::path& temp_root) {
  std::error_code error;
  std::filesystem::create_directories(temp_root, error);
  if (error) return std::unexpected(os_error_text(error));

  std::filesystem::path folder = temp_root / staging_folder_name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error_text({errno, std::generic_category()}));
  }
  // Another account may have made the name first: accept only our own real
  // directory (no link), so nobody else can place files where downloads land.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error_text({errno, std::generic_category()}));
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(folder.string() + " is not a directory");
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(folder.string() + " belongs to another user");
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> claim_instance_folder(const std::filesystem::path& root) {
  struct Claim {
    std::filesystem::path folder;
    int lock = -1;
  };
  static std::mutex mutex;
  static std::map<std::filesystem::path, Claim> claimed;
  std::lock_guard lock(mutex);
  if (const auto it = claimed.find(root); it != claimed.end()) {
    // Still ours unless someone removed the folder meanwhile.
    if (still_at(it->second.lock, it->second.folder / kLockFileName)) return it->second.folder;
    ::close(it->second.lock);
    claimed.erase(it);
  }
  constexpr int kTries = 4;
  for (int i = 0; i < kTries; ++i) {
    auto got = try_claim(root);
    if (!got) return std::unexpected(got.error());
    if (*got) return claimed.emplace(root, Claim{(*got)->first, (*got)->second}).first->second.folder;
  }
  return std::unexpected(root.string() + ": no staging folder of this instance could be locked");
}

std::size_t remove_abandoned_instance_folders(const std::filesystem::path& root) noexcept {
  std::size_t removed = 0;
  std::error_code error;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
      std::error_code ignored;
      if (entry.symlink_status(ignored).type() != std::filesystem::file_type::directory) continue;
      if (!entry.path().filename().string().starts_with("instance-")) continue;
      if (remove_if_abandoned(entry.path())) ++removed;
    }
  } catch (const std::exception&) {
    // What could not be read stays, for the next start.
  }
  return removed;
}

std::uint64_t take_staged_file_number() { return staged_file_counter.fetch_add(1); }

std::uint64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::string staged_file_name(std::uint64_t millis, std::uint64_t counter, std::string_view name) {
  std::string out = std::to_string(millis);
  out += '-';
  out += std::to_string(counter);
  out += '-';
  const std::size_t room = max_file_name_bytes - engine_partial_suffix.size() - out.size();
  out += shortened_file_name(name, room);
  return out;
}

}  // namespace bv::downloads
