// The icons rendered from the logomark when the program is built: the bundle's PNG files at the
// sizes the icon list names, the default window icon taken from "icons/32x32.png", and the
// menu-bar icon from the same source.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/build_context.h"
#include "config/icons/icons.h"
#include "shell/png.h"

namespace jorv::config {
namespace {

std::vector<std::uint8_t> read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Icons, TheBundleHasEveryPngOfTheIconList) {
  const std::filesystem::path dir = JORV_ICONS_DIR;
  struct Case {
    const char* name;
    std::uint32_t size;
  };
  for (const Case& c :
       {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256}}) {
    auto image = shell::decode_png(read(dir / c.name));
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, c.size) << c.name;
    EXPECT_EQ(image->height, c.size) << c.name;
    // The rounded square: transparent corners, the opaque dark square, the light mark.
    auto alpha = [&](std::uint32_t x, std::uint32_t y) {
      return image->rgba[(y * c.size + x) * 4 + 3];
    };
    EXPECT_EQ(alpha(0, 0), 0) << c.name;
    EXPECT_EQ(alpha(c.size / 16, c.size / 2), 255) << c.name;
    EXPECT_GT(image->rgba[((c.size * 5 / 16) * c.size + c.size * 9 / 16) * 4], 200) << c.name;
  }
}

TEST(Icons, TheWindowIconIsThePixelsOf32x32Png) {
  auto file = shell::decode_png(read(std::filesystem::path(JORV_ICONS_DIR) / "32x32.png"));
  ASSERT_TRUE(file.has_value()) << file.error();
  const Icon icon = inner(EmbeddedAssetIndex{}).default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba, file->rgba);
}

TEST(Icons, TheMenuBarIconIsTheMarkAsAWhiteTemplate) {
  auto png = icons::tray_icon_png();
  EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.end()),
            read(std::filesystem::path(JORV_ICONS_DIR) / "tray.png"));
  auto image = shell::decode_png(png);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 44u);
  // The mark fills the icon inside its margin: the top bar of the "J" reaches the top rows.
  std::uint32_t top = 44;
  for (std::uint32_t i = 0; i < 44 * 44; ++i) {
    if (image->rgba[i * 4 + 3] == 255) {
      top = i / 44;
      break;
    }
  }
  EXPECT_LE(top, 5u);
}

}  // namespace
}  // namespace jorv::config
