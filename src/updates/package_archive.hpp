#pragma once
// Reading update packages: gzip-compressed tar archives, in any tar dialect
// (ustar, pax, GNU, v7), read with libarchive. On top of what the archive
// says, our rules: every member path is relative without "..", the members
// taken are regular files and folders only (no links, devices or FIFOs), and
// the unpacked size stays within a cap, so a package can never write outside
// the folder it is unpacked into.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace bv::updates {

using shell::Result;

struct ArchiveEntry {
  std::string path;  // normalised, relative, '/'-separated, never empty
  bool directory = false;
  std::uint32_t mode = 0644;  // permission bits only
  std::vector<std::uint8_t> data;
};

// Reads the package. With a `subtree` ("lib/brenvolta/versions/0.2.0"), only
// the members below that folder are taken, with the folder taken off their
// paths; the others are passed over unwritten, though their paths must be
// safe too. The folder entry of the root ("./", or the subtree itself) is
// skipped. `max_bytes` caps the sizes of all members together.
[[nodiscard]] Result<std::vector<ArchiveEntry>> read_tar_gz(std::span<const std::uint8_t> package,
                                                            std::uint64_t max_bytes,
                                                            std::string_view subtree = {});

}  // namespace bv::updates
