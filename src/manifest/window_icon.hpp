#pragma once
// The default window icon: the program's PNG icons, compiled in, decoded at the
// desktop's icon size.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bv::manifest {

struct WindowIcon {
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes one PNG image and scales it to `size` x `size` (area averaging). A
// PNG has no separate mask: an image whose alpha bytes are all 0 is taken as
// fully opaque. None when the data does not decode.
[[nodiscard]] std::optional<WindowIcon> decode_icon_png(std::span<const std::uint8_t> png, std::uint32_t size);

// The built-in icon for `size` (0 means 32): the smallest image at least that
// large, else the largest, scaled to the size. None when it cannot be loaded.
[[nodiscard]] std::optional<WindowIcon> load_default_window_icon(std::uint32_t size);

}  // namespace bv::manifest
