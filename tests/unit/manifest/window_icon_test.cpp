// The default window icon from the embedded PNG images.
#include <gtest/gtest.h>

#include <png.h>

#include <vector>

#include "manifest/context.hpp"
#include "manifest/window_icon.hpp"

namespace bv::manifest {
namespace {

std::vector<std::uint8_t> encode_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(WindowIcon, SizesOfTheBuiltInIcon) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t side;
  };
  for (const auto& c : std::vector<Case>{{32, 32}, {0, 32}, {16, 16}, {48, 48}, {128, 128}, {256, 256}, {512, 512}}) {
    const auto icon = load_default_window_icon(c.requested);
    ASSERT_TRUE(icon) << c.requested;
    EXPECT_EQ(icon->width, c.side);
    EXPECT_EQ(icon->height, c.side);
    EXPECT_EQ(icon->rgba.size(), std::size_t{c.side} * c.side * 4);
  }
}

TEST(WindowIcon, ContextCarriesTheIconAtThe32PixelSize) {
  const auto context = build_app_context(make_builtin_page_assets(), 32);
  ASSERT_TRUE(context.window_icon);
  EXPECT_EQ(context.window_icon->width, 32u);
  EXPECT_EQ(context.window_icon->height, 32u);
  EXPECT_EQ(context.window_icon->rgba.size(), 4096u);
  // The centre is the brand colour or the white clock, and opaque; a corner is transparent.
  const auto& px = context.window_icon->rgba;
  EXPECT_EQ(px[(16 * 32 + 2) * 4 + 3], 255);
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(px[(16 * 32 + 2) * 4 + 0], 0xdf);
}

TEST(WindowIcon, RowsFromTheTopAndChannelOrder) {
  // 2 x 2: red, green / blue, half-transparent white.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  const auto icon = decode_icon_png(encode_png(2, 2, rgba), 2);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rgba, rgba);
}

TEST(WindowIcon, WithoutAnyAlphaTheImageIsOpaque) {
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 0, 40, 50, 60, 0};
  const auto icon = decode_icon_png(encode_png(2, 1, rgba), 2);
  // Not square: scaled to 2 x 2.
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->rgba.size(), 16u);
  for (std::size_t i = 3; i < icon->rgba.size(); i += 4) EXPECT_EQ(icon->rgba[i], 255);
  EXPECT_EQ(icon->rgba[0], 10);
  EXPECT_EQ(icon->rgba[4], 40);
}

TEST(WindowIcon, SomeAlphaIsKept) {
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 0, 40, 50, 60, 7};
  const auto icon = decode_icon_png(encode_png(2, 1, rgba), 2);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rgba[3], 0);
  EXPECT_EQ(icon->rgba[7], 7);
}

TEST(WindowIcon, UndecodableDataGivesNoIcon) {
  const std::vector<std::uint8_t> garbage = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_icon_png(garbage, 32));
  EXPECT_FALSE(decode_icon_png({}, 32));
}

}  // namespace
}  // namespace bv::manifest
