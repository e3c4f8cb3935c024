#pragma once
// Reading a small record file that others may have replaced with something
// else: a link, a folder, a device, a FIFO or a large file.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace bv::base {

enum class SmallFileError {
  Absent,    // nothing at the path
  Unusable,  // something there, but not a small regular file that could be read
};

// The whole content of the regular file at `path` when it holds at most
// `max_bytes`. Never follows a link at `path`, never blocks (a FIFO nobody
// writes) and reads nothing but a regular file (not a device such as
// /dev/zero, not a folder); a file larger than `max_bytes`, also one that
// grows while it is read, is Unusable.
[[nodiscard]] std::expected<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path,
                                                                                  std::size_t max_bytes);

}  // namespace bv::base
