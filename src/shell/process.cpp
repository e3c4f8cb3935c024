/*
 * Reads the process's command line from /proc/self/cmdline and its working folder from the
 * filesystem library; each gives an empty result rather than an error when reading fails.
 */
#include "shell/process.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

#include <filesystem>

namespace bv::shell {

std::vector<std::string> process_args() {
  // NUL-separated, each argument NUL-terminated.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    // Example: "a\0b\0" gives "a" and "b"; a final argument without its NUL ends at the data's
    // end.
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

std::string current_working_dir() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

}  // namespace bv::shell
