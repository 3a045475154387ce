/*
 * Turns a PNG held in memory into rows of RGBA pixels. The chunk walk checks every chunk it reads
 * and gathers the compressed data, which is then inflated in one go, unfiltered row by row and,
 * for RGB input, widened with an opaque alpha. Each stage relies on the sizes that the one before
 * has checked, so their order matters.
 */
#include "shell/png.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace jorv::shell {

namespace {

// Widens each byte before shifting, as a byte of 128 or more shifted by 24 would overflow a signed
// int. Bytes 0, 0, 1, 0 give 256.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Picks the neighbour closest to a + b - c; ties go to a, then b. For 10, 20, 10 the estimate is
// 20, so b wins.
int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
    return std::unexpected("invalid PNG signature");
  }
  std::size_t pos = 8;
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  bool have_header = false, have_end = false;
  std::vector<std::uint8_t> compressed;
  // Twelve bytes are the least a chunk takes: length, type and checksum of four each, with no
  // data.
  while (pos + 12 <= bytes.size()) {
    std::uint32_t length = be32(&bytes[pos]);
    // The loop condition keeps this subtraction from wrapping below zero.
    if (length > bytes.size() - pos - 12) return std::unexpected("truncated PNG chunk");
    const std::uint8_t* type = &bytes[pos + 4];
    const std::uint8_t* data = &bytes[pos + 8];
    // The checksum covers type and data, hence length + 4, but not the length field.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, type, length + 4));
    if (crc != be32(data + length)) return std::unexpected("PNG chunk checksum mismatch");
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (length != 13) return std::unexpected("invalid PNG header");
      width = be32(data);
      height = be32(data + 4);
      int depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || (colour != 6 && colour != 2) || interlace != 0 || data[10] != 0 ||
          data[11] != 0) {
        return std::unexpected("unsupported PNG format");
      }
      // Bounds the buffers below: at 4096 by 4096 RGBA, `raw` takes 16385 * 4096 bytes, about 64
      // MiB.
      if (width == 0 || height == 0 || width > 4096 || height > 4096) {
        return std::unexpected("unsupported PNG size");
      }
      channels = colour == 6 ? 4 : 3;
      have_header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // One compressed stream may be split over several chunks, so they are joined before
      // inflating.
      compressed.insert(compressed.end(), data, data + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      have_end = true;
      break;
    }
    pos += std::size_t{length} + 12;
  }
  if (!have_header || !have_end) return std::unexpected("incomplete PNG");

  std::size_t stride = std::size_t{width} * channels;
  // One extra byte per row holds that row's filter number.
  std::vector<std::uint8_t> raw((stride + 1) * height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK ||
      raw_size != raw.size()) {
    return std::unexpected("corrupt PNG image data");
  }

  std::vector<std::uint8_t> pixels(stride * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = &raw[y * (stride + 1)];
    std::uint8_t filter = in[0];
    ++in;
    std::uint8_t* out = &pixels[y * stride];
    const std::uint8_t* up = y > 0 ? &pixels[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      // Neighbours come from bytes already restored, one pixel back or one row up; outside the
      // image they count as 0.
      int a = x >= static_cast<std::size_t>(channels) ? out[x - channels] : 0;
      int b = up ? up[x] : 0;
      int c = up && x >= static_cast<std::size_t>(channels) ? up[x - channels] : 0;
      int predicted;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = paeth(a, b, c);
          break;
        default:
          return std::unexpected("invalid PNG filter");
      }
      // The sum wraps modulo 256: 200 + 100 gives 44.
      out[x] = static_cast<std::uint8_t>(in[x] + predicted);
    }
  }

  Image image{width, height, {}};
  if (channels == 4) {
    image.rgba = std::move(pixels);
  } else {
    image.rgba.reserve(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
      image.rgba.insert(image.rgba.end(), {pixels[i], pixels[i + 1], pixels[i + 2], 255});
    }
  }
  return image;
}

}  // namespace jorv::shell
