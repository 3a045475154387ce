// The icons rendered from the one logomark source when the program is built: the bundle's PNG
// files at the sizes the icon list names, the default window icon taken from "icons/32x32.png",
// the menu-bar icon as a template image and as a symbolic SVG, and the page's logomarks, which the
// page's sources hold as the renderer made them. Each shows the same mark as the page's logomark.

#include "config/icons/icons.h"

#include <gtest/gtest.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "config/build_context.h"
#include "shell/png.h"

namespace jorv::config {
namespace {

const std::filesystem::path kIcons = JORV_ICONS_DIR;
const std::filesystem::path kPageAssets = JORV_PAGE_ASSETS_DIR;

std::vector<std::uint8_t> read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

shell::Image decode(const std::filesystem::path& file) {
  auto image = shell::decode_png(read(file));
  EXPECT_TRUE(image.has_value()) << file << ": " << (image ? "" : image.error());
  return image.value_or(shell::Image{});
}

std::uint8_t alpha(const shell::Image& image, std::uint32_t x, std::uint32_t y) {
  return image.rgba[(y * image.width + x) * 4 + 3];
}

// How far an icon's picture of the mark strays from the page's logomark: the mean difference of
// coverage (0 to 1) over the icon, the logomark scaled so that the longer side of its mark spans
// `side` pixels around the icon's centre. `coverage` reads the icon's coverage at a pixel.
double distance_from_page_mark(
    const shell::Image& icon, double side,
    const std::function<double(std::uint32_t, std::uint32_t)>& coverage) {
  shell::Image page = decode(kPageAssets / "logomark-light.png");
  if (page.width == 0) return 1;
  std::uint32_t left = page.width, top = page.height, right = 0, bottom = 0;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      if (alpha(page, x, y) == 0) continue;
      left = std::min(left, x), right = std::max(right, x + 1);
      top = std::min(top, y), bottom = std::max(bottom, y + 1);
    }
  }
  double scale = double(std::max(right - left, bottom - top)) / side;
  double cx = (left + right) / 2.0, cy = (top + bottom) / 2.0;
  double total = 0;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      // The logomark's mean coverage over the square of this icon pixel.
      double x0 = cx + (x - icon.width / 2.0) * scale, y0 = cy + (y - icon.height / 2.0) * scale;
      double sum = 0;
      int n = 0;
      for (int py = int(y0); py < int(std::ceil(y0 + scale)); ++py) {
        for (int px = int(x0); px < int(std::ceil(x0 + scale)); ++px, ++n) {
          if (px >= 0 && py >= 0 && px < int(page.width) && py < int(page.height)) {
            sum += alpha(page, px, py) / 255.0;
          }
        }
      }
      total += std::abs((n == 0 ? 0 : sum / n) - coverage(x, y));
    }
  }
  return total / (icon.width * icon.height);
}

TEST(Icons, TheBundleIconsAreTheMarkOnADarkRoundedSquare) {
  for (std::uint32_t size : {32u, 128u, 256u}) {
    const char* name = size == 32 ? "32x32.png" : size == 128 ? "128x128.png" : "128x128@2x.png";
    SCOPED_TRACE(name);
    shell::Image image = decode(kIcons / name);
    ASSERT_EQ(image.width, size);
    ASSERT_EQ(image.height, size);
    EXPECT_EQ(alpha(image, 0, 0), 0);
    EXPECT_EQ(alpha(image, size / 16, size / 2), 255);
    // Inside the square, red runs from the plate (void 1) to the mark (razur 0).
    double distance = distance_from_page_mark(image, size * 0.68, [&](auto x, auto y) {
      double red = image.rgba[(y * size + x) * 4];
      return alpha(image, x, y) == 0 ? 0.0 : std::clamp((red - 0x14) / (0xea - 0x14), 0.0, 1.0);
    });
    EXPECT_LT(distance, size == 32 ? 0.06 : 0.03);
  }
}

TEST(Icons, TheWindowIconIsThePixelsOf32x32Png) {
  shell::Image file = decode(kIcons / "32x32.png");
  const Icon icon = inner(EmbeddedAssetIndex{}).default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba, file.rgba);
}

TEST(Icons, TheMenuBarIconIsTheMarkAsAWhiteTemplate) {
  auto png = icons::tray_icon_png();
  EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.end()), read(kIcons / "tray.png"));
  auto image = shell::decode_png(png);
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_EQ(image->width, 44u);
  ASSERT_EQ(image->height, 44u);
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    ASSERT_EQ(image->rgba[i] & image->rgba[i + 1] & image->rgba[i + 2], 255);
  }
  // The mark fills the icon inside a margin of 4 pixels.
  double distance = distance_from_page_mark(
      *image, 36, [&](auto x, auto y) { return alpha(*image, x, y) / 255.0; });
  EXPECT_LT(distance, 0.05);
}

TEST(Icons, TheSymbolicMenuBarIconDrawsWhatTheTemplateImageDoes) {
  std::string_view svg = icons::tray_icon_symbolic_svg();
  std::vector<std::uint8_t> file = read(kIcons / "tray-symbolic.svg");
  EXPECT_EQ(svg, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  ASSERT_NE(handle, nullptr) << error->message;
  gdouble width = 0, height = 0;
  ASSERT_TRUE(rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height));
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 44, 44);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, 44, 44};
  EXPECT_TRUE(rsvg_handle_render_document(handle, cr, &viewport, &error));
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  auto tray = shell::decode_png(icons::tray_icon_png());
  ASSERT_TRUE(tray.has_value());
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  int worst = 0;
  for (std::uint32_t y = 0; y < 44; ++y) {
    for (std::uint32_t x = 0; x < 44; ++x) {
      std::uint32_t argb = 0;
      std::memcpy(&argb, pixels + y * stride + x * 4, 4);
      int drawn = int(argb >> 24);
      worst = std::max(worst, std::abs(drawn - alpha(*tray, x, y)));
    }
  }
  EXPECT_LE(worst, 2);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
}

TEST(Icons, ThePageLogomarksAreTheRendererOutputOfTheSource) {
  for (const char* name : {"logomark-light.png", "logomark-dark.png"}) {
    SCOPED_TRACE(name);
    shell::Image page = decode(kPageAssets / name);
    shell::Image rendered = decode(kIcons / name);
    EXPECT_EQ(page.width, 500u);
    EXPECT_EQ(page.height, 500u);
    // Run ui/scripts/make-logomarks.mjs after changing config/icons/logomark.svg.
    EXPECT_TRUE(page == rendered) << "the page's logomark is not the one rendered from the source";
  }
}

}  // namespace
}  // namespace jorv::config
