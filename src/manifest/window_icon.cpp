/*
 * Turns the program's embedded PNG icons into square RGBA window icons. decode reads a PNG into
 * 8-bit RGBA through libpng's simplified API. decode_icon_png makes the image opaque when no pixel
 * has alpha and calls scale unless the image already has the requested size.
 * load_default_window_icon picks which embedded file to decode.
 */
#include "manifest/window_icon.hpp"

#include <png.h>

#include <algorithm>
#include <string_view>

#include "manifest/embedded_icons.hpp"

namespace bv::manifest {
namespace {

struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<Image> decode(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  // Rejects empty images and sides over 4096, which keeps the buffer and scale's sums bounded. The
  // format is set first because PNG_IMAGE_SIZE depends on it: width * height * 4 for RGBA.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::nullopt;
  }
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// Each target pixel is the average of the source pixels its area covers.
WindowIcon scale(const Image& src, std::uint32_t size) {
  WindowIcon icon;
  icon.width = icon.height = size;
  icon.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    const std::uint64_t y0 = std::uint64_t{y} * src.height / size;
    // The max gives each target row at least one source row when enlarging: scaling height 32 to
    // size 128 maps y = 5 to source row 1 only. When shrinking from 128 to 32, each target pixel
    // averages a 4 x 4 block.
    const std::uint64_t y1 = std::max<std::uint64_t>(y0 + 1, (std::uint64_t{y} + 1) * src.height / size);
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::uint64_t x0 = std::uint64_t{x} * src.width / size;
      const std::uint64_t x1 = std::max<std::uint64_t>(x0 + 1, (std::uint64_t{x} + 1) * src.width / size);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint64_t sy = y0; sy < y1; ++sy)
        for (std::uint64_t sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += src.rgba[(sy * src.width + sx) * 4 + c];
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c)
        icon.rgba[(std::size_t{y} * size + x) * 4 + c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return icon;
}

}  // namespace

std::optional<WindowIcon> decode_icon_png(std::span<const std::uint8_t> png, std::uint32_t size) {
  auto image = decode(png);
  if (!image || size == 0) return std::nullopt;
  // Without any alpha the image counts as opaque.
  bool any_alpha = false;
  // Checks every alpha byte (offsets 3, 7, 11 and so on). One nonzero byte keeps all the alpha
  // values as decoded.
  for (std::size_t i = 3; i < image->rgba.size(); i += 4) any_alpha |= image->rgba[i] != 0;
  if (!any_alpha)
    for (std::size_t i = 3; i < image->rgba.size(); i += 4) image->rgba[i] = 255;
  // Compares the decoded dimensions rather than a candidate's nominal size, so a file of another
  // size is still scaled.
  if (image->width == size && image->height == size)
    return WindowIcon{std::move(image->rgba), image->width, image->height};
  return scale(*image, size);
}

std::optional<WindowIcon> load_default_window_icon(std::uint32_t size) {
  if (size == 0) size = 32;
  struct Candidate {
    std::string_view path;
    std::uint32_t size;
  };
  constexpr Candidate candidates[] = {{"/32x32.png", 32}, {"/128x128.png", 128}, {"/128x128@2x.png", 256}};
  const Candidate* chosen = &candidates[std::size(candidates) - 1];
  for (const auto& c : candidates) {
    if (c.size >= size) {
      chosen = &c;
      break;
    }
  }
  for (const auto& file : embedded_icon_files()) {
    if (file.path == chosen->path) return decode_icon_png(file.bytes, size);
  }
  return std::nullopt;
}

}  // namespace bv::manifest
