#pragma once
// Reading update packages: gzip-compressed tar archives of an installation
// tree. Only regular files and folders with plain relative paths are
// accepted; links, devices, absolute paths and ".." are refused, so a
// package can never write outside the folder it is unpacked into.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/types.hpp"

namespace bv::shell {

struct ArchiveEntry {
  std::string path;  // normalised, relative, '/'-separated
  bool directory = false;
  std::uint32_t mode = 0644;
  std::vector<std::uint8_t> data;
};

// Decompresses and reads the archive; `max_bytes` caps the unpacked size.
[[nodiscard]] Result<std::vector<ArchiveEntry>> read_tar_gz(std::span<const std::uint8_t> package,
                                                            std::uint64_t max_bytes);

}  // namespace bv::shell
