#include "downloads/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "downloads/file_io.hpp"

namespace bv::downloads {
namespace {

std::atomic<std::uint64_t> staged_file_counter{1};

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `name` cut to at most `room` bytes: the extension (a short last ".part")
// stays, the rest is cut where a character begins.
std::string shortened_name(std::string_view name, std::size_t room) {
  if (name.size() <= room) return std::string(name);
  constexpr std::size_t kLongestKeptExtension = 16;
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                               name.size() - dot <= kLongestKeptExtension) {
    extension = name.substr(dot);
  }
  std::size_t cut = room - extension.size();
  while (cut > 0 && is_utf8_continuation(name[cut])) --cut;
  std::string out(name.substr(0, cut));
  out += extension;
  return out;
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
  out += shortened_name(name, room);
  return out;
}

}  // namespace bv::downloads
