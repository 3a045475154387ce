// Renders the logomark into every icon of the program and the page:
//   jorv-icon-render <logomark.svg> <icons folder> <output .cpp>
//   jorv-icon-render --page <logomark.svg> <folder>
// The first form writes into the icons folder the bundle's 32x32.png, 128x128.png and
// 128x128@2x.png (the mark on a dark rounded square), tray.png (the menu-bar template image),
// tray-symbolic.svg (the menu-bar icon as a symbolic icon) and the page's logomark-light.png and
// logomark-dark.png; the .cpp holds the pixels of 32x32.png, read back from that file, the bytes
// of tray.png and the text of tray-symbolic.svg. The second form writes only the page's two
// logomarks, for the page's sources.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kTraySize = 44;
constexpr double kTrayPadding = 4;
// The mark's share of a bundle icon's side, leaving the rounded square a border around it.
constexpr double kIconMarkShare = 0.68;
// A rounded square as the platform's icons have it.
constexpr double kIconCornerShare = 0.22;
// The page's image size; the source is drawn on the same grid.
constexpr int kPageSize = 500;

struct Rgb {
  double red, green, blue;
};
Rgb hex(unsigned value) {
  return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}
// The page's palette: void 1 behind the light mark, as the page's logo box has it.
const Rgb kPlate = hex(0x141312);
const Rgb kLightInk = hex(0xeae9e5);
const Rgb kDarkInk = hex(0x242424);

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

struct Surface {
  cairo_surface_t* surface;
  explicit Surface(int size)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size)) {}
  ~Surface() { cairo_surface_destroy(surface); }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
};

struct Pixbuf {
  GdkPixbuf* pixbuf;
  ~Pixbuf() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

struct Svg {
  RsvgHandle* handle = nullptr;
  RsvgRectangle ink{};  // the mark's extent on the source's grid
  ~Svg() {
    if (handle != nullptr) g_object_unref(handle);
  }
};

void load(Svg& svg, const std::string& file) {
  GError* error = nullptr;
  svg.handle = rsvg_handle_new_from_file(file.c_str(), &error);
  check(error, "cannot read " + file);
  RsvgRectangle document{0, 0, kPageSize, kPageSize}, logical{};
  rsvg_handle_get_geometry_for_layer(svg.handle, "#mark", &document, &svg.ink, &logical, &error);
  check(error, "the logomark has no element \"mark\"");
  if (svg.ink.width <= 0 || svg.ink.height <= 0) throw Fail{"the logomark's mark is empty"};
}

// Draws the mark alone on `out`, `size` pixels square: centred, its longer side `side` pixels.
void mark_coverage(const Svg& svg, Surface& out, int size, double side) {
  double scale = side / std::max(svg.ink.width, svg.ink.height);
  cairo_t* cr = cairo_create(out.surface);
  cairo_translate(cr, (size - svg.ink.width * scale) / 2, (size - svg.ink.height * scale) / 2);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -svg.ink.x, -svg.ink.y);
  RsvgRectangle document{0, 0, kPageSize, kPageSize};
  GError* error = nullptr;
  rsvg_handle_render_layer(svg.handle, cr, "#mark", &document, &error);
  cairo_destroy(cr);
  check(error, "cannot render the mark");
}

// The surface's premultiplied pixels as a straight RGBA pixbuf; with `ink` every pixel takes that
// colour and keeps only its coverage.
GdkPixbuf* to_pixbuf(cairo_surface_t* surface, std::optional<Rgb> ink) {
  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  if (pixbuf == nullptr) throw Fail{"the image could not be converted"};
  const unsigned char* source = cairo_image_surface_get_data(surface);
  int source_stride = cairo_image_surface_get_stride(surface);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned fixed[3] = {};
  if (ink) {
    fixed[0] = static_cast<unsigned>(ink->red * 255 + 0.5);
    fixed[1] = static_cast<unsigned>(ink->green * 255 + 0.5);
    fixed[2] = static_cast<unsigned>(ink->blue * 255 + 0.5);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t argb = 0;
      std::memcpy(&argb, source + y * source_stride + x * 4, 4);
      unsigned alpha = argb >> 24;
      guchar* p = pixels + y * stride + x * 4;
      for (int c = 0; c < 3; ++c) {
        unsigned premultiplied = (argb >> (16 - 8 * c)) & 0xff;
        p[c] = static_cast<guchar>(ink          ? fixed[c]
                                   : alpha == 0 ? 0
                                                : (premultiplied * 255 + alpha / 2) / alpha);
      }
      p[3] = static_cast<guchar>(alpha);
    }
  }
  return pixbuf;
}

void save(cairo_surface_t* surface, std::optional<Rgb> ink, const std::filesystem::path& file) {
  Pixbuf pixbuf{to_pixbuf(surface, ink)};
  GError* error = nullptr;
  gdk_pixbuf_save(pixbuf.pixbuf, file.c_str(), "png", &error, nullptr);
  check(error, "cannot write " + file.string());
}

// A bundle icon: the light mark on a dark rounded square with transparent corners.
void render_icon(const Svg& svg, int size, const std::filesystem::path& file) {
  Surface mark(size);
  mark_coverage(svg, mark, size, size * kIconMarkShare);
  Surface icon(size);
  cairo_t* cr = cairo_create(icon.surface);
  double r = size * kIconCornerShare;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, size - r, size - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, size - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, kPlate.red, kPlate.green, kPlate.blue);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, kLightInk.red, kLightInk.green, kLightInk.blue);
  cairo_mask_surface(cr, mark.surface, 0, 0);
  cairo_destroy(cr);
  save(icon.surface, std::nullopt, file);
}

// The menu-bar template image: every pixel white, the mark in the alpha channel, filling the
// icon inside a small margin.
void render_tray(const Svg& svg, const std::filesystem::path& file) {
  Surface mark(kTraySize);
  mark_coverage(svg, mark, kTraySize, kTraySize - 2 * kTrayPadding);
  save(mark.surface, Rgb{1, 1, 1}, file);
}

// The page's logomarks: the source as drawn, on its own grid, in the page's two inks.
void render_page(const Svg& svg, const std::filesystem::path& folder) {
  Surface mark(kPageSize);
  cairo_t* cr = cairo_create(mark.surface);
  RsvgRectangle viewport{0, 0, kPageSize, kPageSize};
  GError* error = nullptr;
  rsvg_handle_render_document(svg.handle, cr, &viewport, &error);
  cairo_destroy(cr);
  check(error, "cannot render the logomark");
  save(mark.surface, kLightInk, folder / "logomark-light.png");
  save(mark.surface, kDarkInk, folder / "logomark-dark.png");
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Fail{"cannot read " + file.string()};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The menu-bar icon as a symbolic icon: the source itself, framed as tray.png frames the mark, so
// that a desktop recolouring it to its own text colour draws the same picture.
std::string symbolic_svg(const Svg& svg, const std::string& source) {
  std::size_t open = source.find("<svg");
  std::size_t close = open == std::string::npos ? open : source.find('>', open);
  if (close == std::string::npos) throw Fail{"the logomark has no <svg> element"};
  double side =
      std::max(svg.ink.width, svg.ink.height) * kTraySize / (kTraySize - 2 * kTrayPadding);
  double x = svg.ink.x + svg.ink.width / 2 - side / 2;
  double y = svg.ink.y + svg.ink.height / 2 - side / 2;
  char view_box[128];
  std::snprintf(view_box, sizeof view_box, "%.4f %.4f %.4f %.4f", x, y, side, side);
  return source.substr(0, open) +
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"" +
         view_box + "\">" + source.substr(close + 1);
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw Fail{"cannot write " + file.string()};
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
  Pixbuf pixbuf{gdk_pixbuf_new_from_file(file.c_str(), &error)};
  check(error, "cannot read " + file.string());
  if (gdk_pixbuf_get_width(pixbuf.pixbuf) != size || gdk_pixbuf_get_height(pixbuf.pixbuf) != size ||
      gdk_pixbuf_get_n_channels(pixbuf.pixbuf) != 4) {
    throw Fail{file.string() + " is not a " + std::to_string(size) + " pixel RGBA image"};
  }
  std::vector<unsigned char> rgba;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf.pixbuf);
  for (int y = 0; y < size; ++y)
    rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + size * 4);
  return rgba;
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& file) {
  std::string text = read_text(file);
  return {text.begin(), text.end()};
}

void render_all(const std::string& source_file, const std::filesystem::path& folder,
                const std::filesystem::path& cpp) {
  std::filesystem::create_directories(folder);
  Svg svg;
  load(svg, source_file);
  render_icon(svg, 32, folder / "32x32.png");
  render_icon(svg, 128, folder / "128x128.png");
  render_icon(svg, 256, folder / "128x128@2x.png");
  render_tray(svg, folder / "tray.png");
  write_text(folder / "tray-symbolic.svg", symbolic_svg(svg, read_text(source_file)));
  render_page(svg, folder);

  std::string symbolic = read_text(folder / "tray-symbolic.svg");
  write_text(
      cpp,
      "// Generated by jorv-icon-render from the logomark; do not edit.\n"
      "#include \"config/icons/icons.h\"\n\n"
      "namespace jorv::config::icons {\n\nnamespace {\n\n"
      "constexpr std::uint8_t kWindowIcon[] = {" +
          byte_list(read_rgba(folder / "32x32.png", 32)) + "\n};\n\n" +
          "constexpr std::uint8_t kTrayIcon[] = {" + byte_list(read_bytes(folder / "tray.png")) +
          "\n};\n\n" + "constexpr unsigned char kTraySymbolic[] = {" +
          byte_list({symbolic.begin(), symbolic.end()}) + "\n};\n\n" +
          "}  // namespace\n\n"
          "std::span<const std::uint8_t> window_icon_rgba() { return kWindowIcon; }\n"
          "std::span<const std::uint8_t> tray_icon_png() { return kTrayIcon; }\n"
          "std::string_view tray_icon_symbolic_svg() {\n"
          "  return {reinterpret_cast<const char*>(kTraySymbolic), sizeof kTraySymbolic};\n}\n\n"
          "}  // namespace jorv::config::icons\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string_view(argv[1]) == "--page") {
      Svg svg;
      load(svg, argv[2]);
      std::filesystem::create_directories(argv[3]);
      render_page(svg, argv[3]);
    } else if (argc == 4) {
      render_all(argv[1], argv[2], argv[3]);
    } else {
      std::cerr << "usage: jorv-icon-render <logomark.svg> <icons folder> <output .cpp>\n"
                   "       jorv-icon-render --page <logomark.svg> <folder>\n";
      return 2;
    }
  } catch (const Fail& fail) {
    std::cerr << "jorv-icon-render: " << fail.what << "\n";
    return 1;
  }
  return 0;
}
