// Renders the logomark into the bundle's icon files and the constants the program embeds:
//   jorv-icon-render <logomark.svg> <icons folder> <output .cpp>
// The icons folder receives 32x32.png, 128x128.png, 128x128@2x.png and tray.png (the menu-bar
// template image). The .cpp holds the pixels of 32x32.png, read back from that file, and the bytes
// of tray.png.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kTraySize = 44;
constexpr double kTrayPadding = 4;

struct Fail {
  std::string what;
};

void check(GError* error, const std::string& what) {
  if (error != nullptr) {
    std::string message = what + ": " + error->message;
    g_error_free(error);
    throw Fail{message};
  }
}

// The surface's premultiplied pixels as a straight RGBA pixbuf; `white` makes every pixel white
// and keeps only the coverage.
GdkPixbuf* to_pixbuf(cairo_surface_t* surface, bool white) {
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  if (pixbuf == nullptr) throw Fail{"the image could not be converted"};
  const unsigned char* source = cairo_image_surface_get_data(surface);
  int source_stride = cairo_image_surface_get_stride(surface);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t argb = 0;
      std::memcpy(&argb, source + y * source_stride + x * 4, 4);
      unsigned alpha = argb >> 24;
      guchar* p = pixels + y * stride + x * 4;
      for (int c = 0; c < 3; ++c) {
        unsigned premultiplied = (argb >> (16 - 8 * c)) & 0xff;
        p[c] = white ? 255 : alpha == 0 ? 0 : (premultiplied * 255 + alpha / 2) / alpha;
      }
      p[3] = static_cast<guchar>(alpha);
    }
  }
  return pixbuf;
}

void save(GdkPixbuf* pixbuf, const std::filesystem::path& file) {
  GError* error = nullptr;
  gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  check(error, "cannot write " + file.string());
}

// The whole image at `size` x `size` pixels.
void render_icon(RsvgHandle* svg, int size, const std::filesystem::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, double(size), double(size)};
  GError* error = nullptr;
  rsvg_handle_render_document(svg, cr, &viewport, &error);
  cairo_destroy(cr);
  check(error, "cannot render the logomark");
  GdkPixbuf* pixbuf = to_pixbuf(surface, false);
  cairo_surface_destroy(surface);
  save(pixbuf, file);
  g_object_unref(pixbuf);
}

// The mark alone, scaled to fill the menu-bar icon inside a small margin.
void render_tray(RsvgHandle* svg, const std::filesystem::path& file) {
  RsvgRectangle document{0, 0, 32, 32}, ink{}, logical{};
  GError* error = nullptr;
  rsvg_handle_get_geometry_for_layer(svg, "#mark", &document, &ink, &logical, &error);
  check(error, "the logomark has no element \"mark\"");
  double scale = (kTraySize - 2 * kTrayPadding) / std::max(ink.width, ink.height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTraySize, kTraySize);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, (kTraySize - ink.width * scale) / 2, (kTraySize - ink.height * scale) / 2);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -ink.x, -ink.y);
  rsvg_handle_render_layer(svg, cr, "#mark", &document, &error);
  cairo_destroy(cr);
  check(error, "cannot render the mark");
  GdkPixbuf* pixbuf = to_pixbuf(surface, true);
  cairo_surface_destroy(surface);
  save(pixbuf, file);
  g_object_unref(pixbuf);
}

std::string byte_list(const std::vector<unsigned char>& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << int(bytes[i]) << ",";
  }
  return out.str();
}

// The straight RGBA rows of a PNG file as the file holds them.
std::vector<unsigned char> read_rgba(const std::filesystem::path& file, int size) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  check(error, "cannot read " + file.string());
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(pixbuf);
    throw Fail{file.string() + " is not a " + std::to_string(size) + " pixel RGBA image"};
  }
  std::vector<unsigned char> rgba;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < size; ++y)
    rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + size * 4);
  g_object_unref(pixbuf);
  return rgba;
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: jorv-icon-render <logomark.svg> <icons folder> <output .cpp>\n";
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    GError* error = nullptr;
    RsvgHandle* svg = rsvg_handle_new_from_file(argv[1], &error);
    check(error, std::string("cannot read ") + argv[1]);
    render_icon(svg, 32, folder / "32x32.png");
    render_icon(svg, 128, folder / "128x128.png");
    render_icon(svg, 256, folder / "128x128@2x.png");
    render_tray(svg, folder / "tray.png");
    g_object_unref(svg);

    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << "// Generated by jorv-icon-render from the logomark; do not edit.\n"
        << "#include \"config/icons/icons.h\"\n\n"
        << "namespace jorv::config::icons {\n\nnamespace {\n\n"
        << "constexpr std::uint8_t kWindowIcon[] = {"
        << byte_list(read_rgba(folder / "32x32.png", 32)) << "\n};\n\n"
        << "constexpr std::uint8_t kTrayIcon[] = {" << byte_list(read_bytes(folder / "tray.png"))
        << "\n};\n\n}  // namespace\n\n"
        << "std::span<const std::uint8_t> window_icon_rgba() { return kWindowIcon; }\n"
        << "std::span<const std::uint8_t> tray_icon_png() { return kTrayIcon; }\n\n"
        << "}  // namespace jorv::config::icons\n";
    if (!out) throw Fail{std::string("cannot write ") + argv[3]};
  } catch (const Fail& fail) {
    std::cerr << "jorv-icon-render: " << fail.what << "\n";
    return 1;
  }
  return 0;
}
