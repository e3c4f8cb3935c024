#include "base/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace bv::base {

std::expected<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path,
                                                                    std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno == ENOENT ? SmallFileError::Absent : SmallFileError::Unusable);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(SmallFileError::Unusable);
  }
  // One byte more than allowed tells a file that grew since fstat.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > max_bytes) return std::unexpected(SmallFileError::Unusable);
  text.resize(got);
  return text;
}

}  // namespace bv::base
