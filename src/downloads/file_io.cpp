#include "downloads/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

namespace bv::downloads {
namespace {

std::error_code last_os_error() { return {errno, std::generic_category()}; }

// Where writing to `path` lands. A symbolic link there (or a chain of them)
// is followed to its target, which is written, and the link stays, as
// editors and browsers do; a link whose target is missing creates it.
std::expected<std::filesystem::path, std::error_code> resolve_link_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(last_os_error());
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(current, error);
    if (error) return std::unexpected(error);
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return std::unexpected(std::error_code(ELOOP, std::generic_category()));
}

// The permission bits of the regular file at `path`, none when there is none.
std::optional<mode_t> existing_file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

// Opens a new temporary file in the folder of `target`. Its name is short
// and fixed in length, so a target name up to the system's limit still works.
std::expected<std::pair<int, std::filesystem::path>, std::error_code> create_temp_beside(
    const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> sequence{0};
  std::random_device rd;
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t tag = (std::uint64_t{rd()} << 32) ^ rd() ^ ++sequence;
    char name[32];
    std::snprintf(name, sizeof name, ".bv-%012llx.part", static_cast<unsigned long long>(tag & 0xFFFFFFFFFFFFULL));
    std::filesystem::path temp = folder / name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(temp)};
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills a fresh temporary file beside `target` by `fill` and renames it over
// `target` (already resolved past links). A file replaced there keeps its
// permission bits; they are set before any content is written.
template <class Fill>
FileStatus replace_whole(const std::filesystem::path& target, Fill fill) {
  auto temp = create_temp_beside(target);
  if (!temp) return std::unexpected(os_error_text(temp.error()));
  const auto [fd, temp_path] = *temp;
  std::error_code error;
  if (const auto mode = existing_file_mode(target); mode && ::fchmod(fd, *mode) != 0) error = last_os_error();
  if (!error) error = fill(fd);
  if (::close(fd) != 0 && !error) error = last_os_error();
  if (!error && ::rename(temp_path.c_str(), target.c_str()) != 0) error = last_os_error();
  if (error) {
    remove_file_quietly(temp_path);
    return std::unexpected(os_error_text(error));
  }
  return {};
}

}  // namespace

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

FileStatus write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto target = resolve_link_target(path);
  if (!target) return std::unexpected(os_error_text(target.error()));
  return replace_whole(*target, [&](int fd) { return write_all(fd, bytes); });
}

FileStatus move_file(const std::filesystem::path& from, const std::filesystem::path& path) {
  const auto resolved = resolve_link_target(path);
  if (!resolved) return std::unexpected(os_error_text(resolved.error()));
  const std::filesystem::path& to = *resolved;
  // A replaced file keeps its permission bits; when they cannot be given to
  // the source, the copy below sets them on a fresh file.
  const auto mode = existing_file_mode(to);
  if ((!mode || ::chmod(from.c_str(), *mode) == 0) && ::rename(from.c_str(), to.c_str()) == 0) return {};

  // Copy the content whole; the rename's error is of no further interest.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error_text(last_os_error()));
  FileStatus copied = replace_whole(to, [&](int out) -> std::error_code {
    std::vector<std::uint8_t> buffer(1 << 20);
    while (true) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_os_error();
      }
      if (n == 0) return {};
      if (auto e = write_all(out, std::span(buffer.data(), static_cast<std::size_t>(n)))) return e;
    }
  });
  ::close(in);
  if (!copied) return copied;
  remove_file_quietly(from);
  return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace bv::downloads
