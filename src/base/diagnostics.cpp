#include "base/diagnostics.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace bv::base {
namespace {

void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stream: nothing sensible to do with a diagnostic
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void print_stdout_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void print_stderr_line(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace bv::base
