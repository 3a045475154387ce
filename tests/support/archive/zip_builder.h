#pragma once
// Writes small ZIP archives byte by byte for tests: entries the zip tools refuse to make (absolute
// or ".." names, Zstandard data, link entries without a file system to take them from).

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace jorv::testing {

class ZipBuilder {
 public:
  enum Method : std::uint16_t { kStored = 0, kZstd = 93 };

  ZipBuilder& add(std::string name, std::string data, Method method = kStored,
                  std::uint32_t unix_mode = 0100644) {
    entries_.push_back({std::move(name), std::move(data), method, unix_mode});
    return *this;
  }
  ZipBuilder& link(std::string name, std::string target) {
    return add(std::move(name), std::move(target), kStored, 0120777);
  }

  void write(const std::string& path) const {
    std::string out, directory;
    for (const auto& e : entries_) {
      std::string body = e.data;
      if (e.method == kZstd) {
        body.resize(ZSTD_compressBound(e.data.size()));
        body.resize(ZSTD_compress(body.data(), body.size(), e.data.data(), e.data.size(), 3));
      }
      const auto crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
      const auto offset = static_cast<std::uint32_t>(out.size());
      u32(out, 0x04034b50);
      u16(out, 63);
      u16(out, 0x0800);
      u16(out, e.method);
      u32(out, 0);
      u32(out, crc);
      u32(out, body.size());
      u32(out, e.data.size());
      u16(out, e.name.size());
      u16(out, 0);
      out += e.name + body;
      u32(directory, 0x02014b50);
      u16(directory, (3 << 8) | 63);
      u16(directory, 63);
      u16(directory, 0x0800);
      u16(directory, e.method);
      u32(directory, 0);
      u32(directory, crc);
      u32(directory, body.size());
      u32(directory, e.data.size());
      u16(directory, e.name.size());
      u16(directory, 0);
      u16(directory, 0);
      u16(directory, 0);
      u16(directory, 0);
      u32(directory, e.unix_mode << 16);
      u32(directory, offset);
      directory += e.name;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, entries_.size());
    u16(out, entries_.size());
    u32(out, directory.size());
    u32(out, cd_offset);
    u16(out, 0);
    std::ofstream(path, std::ios::binary) << out;
  }

 private:
  struct Entry {
    std::string name, data;
    Method method;
    std::uint32_t unix_mode;
  };
  static void u16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  static void u32(std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  }
  std::vector<Entry> entries_;
};

}  // namespace jorv::testing
