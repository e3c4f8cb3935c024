#pragma once
// The PNG icons compiled into the program ("/32x32.png", "/128x128.png",
// "/128x128@2x.png"), generated from icons/ by the build.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bv::manifest {

struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

[[nodiscard]] std::vector<EmbeddedFile> embedded_icon_files();

}  // namespace bv::manifest
