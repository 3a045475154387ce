#pragma once
// Writes small ZIP archives byte by byte for tests: entries the zip tools refuse to make (absolute
// or ".." names, Zstandard data, link entries without a file system to take them from) and
// layouts they never write (a directory in another order than the data, two directory entries
// sharing one local header or overlapping data, bytes before the archive) and entries whose data
// is given already compressed, with whatever size and CRC they are to declare.

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace jorv::testing {

class ZipBuilder {
 public:
  enum Method : std::uint16_t { kStored = 0, kDeflate = 8, kZstd = 93 };

  ZipBuilder& add(std::string name, std::string data, Method method = kStored,
                  std::uint32_t unix_mode = 0100644) {
    entries_.push_back({std::move(name), std::move(data), method, unix_mode, entries_.size()});
    return *this;
  }
  // An entry whose compressed data is `body` as given, declaring `size` and `crc`.
  ZipBuilder& add_compressed(std::string name, Method method, std::string body, std::uint32_t size,
                             std::uint32_t crc) {
    Entry e{std::move(name), "", method, 0100644, entries_.size()};
    e.body = std::move(body);
    e.size = size;
    e.crc = crc;
    entries_.push_back(std::move(e));
    return *this;
  }
  ZipBuilder& link(std::string name, std::string target) {
    return add(std::move(name), std::move(target), kStored, 0120777);
  }
  // A directory entry named `name` whose data is the local header of entry `index`.
  ZipBuilder& alias(std::string name, std::size_t index) {
    auto copy = entries_.at(index);
    copy.name = std::move(name);
    copy.local = index;
    entries_.push_back(std::move(copy));
    return *this;
  }
  // A stored entry `name` whose local header and data are written inside the stored data of entry
  // `index` (stored too), so that the two entries' data overlap.
  ZipBuilder& nested(std::string name, std::string data, std::size_t index) {
    Entry inner{std::move(name), std::move(data), kStored, 0100644, index};
    auto& outer = entries_.at(index);
    inner.shift = 30 + outer.name.size();
    outer.data = local_header(inner, inner.data) + inner.data + outer.data;
    entries_.push_back(std::move(inner));
    return *this;
  }
  // The directory lists the entries in this order of their indexes (all of them by default).
  ZipBuilder& directory_order(std::vector<std::size_t> order) {
    order_ = std::move(order);
    return *this;
  }
  // Bytes before the archive, offsets left as they are (a self-extracting stub put in front).
  ZipBuilder& prefix(std::string bytes) {
    prefix_ = std::move(bytes);
    return *this;
  }

  std::string bytes() const {
    std::string out = prefix_;
    std::string directory;
    std::vector<std::uint32_t> offsets(entries_.size());
    std::vector<std::string> bodies(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      bodies[i] = compress(e);
      if (e.local != i) continue;
      offsets[i] = static_cast<std::uint32_t>(out.size() - prefix_.size());
      out += local_header(e, bodies[i]) + bodies[i];
    }
    std::vector<std::size_t> order = order_;
    if (order.empty()) {
      order.resize(entries_.size());
      std::iota(order.begin(), order.end(), 0);
    }
    for (const auto i : order) {
      const auto& e = entries_[i];
      u32(directory, 0x02014b50);
      u16(directory, (3 << 8) | 63);
      u16(directory, 63);
      u16(directory, 0x0800);
      u16(directory, e.method);
      u32(directory, 0);
      u32(directory, crc(e));
      u32(directory, bodies[i].size());
      u32(directory, size(e));
      u16(directory, e.name.size());
      u16(directory, 0);
      u16(directory, 0);
      u16(directory, 0);
      u16(directory, 0);
      u32(directory, e.unix_mode << 16);
      u32(directory, offsets[e.local] + e.shift);
      directory += e.name;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size() - prefix_.size());
    out += directory;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, order.size());
    u16(out, order.size());
    u32(out, directory.size());
    u32(out, cd_offset);
    u16(out, 0);
    return out;
  }
  void write(const std::string& path) const { std::ofstream(path, std::ios::binary) << bytes(); }

 private:
  struct Entry {
    std::string name, data;
    Method method;
    std::uint32_t unix_mode;
    std::size_t local;                  // the entry whose local header and data this one uses
    std::size_t shift = 0;              // how far into that entry its own local header starts
    std::optional<std::string> body{};  // given compressed data, with the size and CRC to declare
    std::uint32_t size = 0, crc = 0;
  };
  static std::uint32_t size(const Entry& e) {
    return e.body ? e.size : static_cast<std::uint32_t>(e.data.size());
  }
  static std::string local_header(const Entry& e, const std::string& body) {
    std::string out;
    u32(out, 0x04034b50);
    u16(out, 63);
    u16(out, 0x0800);
    u16(out, e.method);
    u32(out, 0);
    u32(out, crc(e));
    u32(out, body.size());
    u32(out, size(e));
    u16(out, e.name.size());
    u16(out, 0);
    return out + e.name;
  }
  static std::uint32_t crc(const Entry& e) {
    if (e.body) return e.crc;
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
  }
  static std::string compress(const Entry& e) {
    if (e.body) return *e.body;
    std::string body = e.data;
    if (e.method == kZstd) {
      body.resize(ZSTD_compressBound(e.data.size()));
      body.resize(ZSTD_compress(body.data(), body.size(), e.data.data(), e.data.size(), 3));
    } else if (e.method == kDeflate) {
      z_stream z{};
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      body.resize(deflateBound(&z, e.data.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      z.avail_in = static_cast<uInt>(e.data.size());
      z.next_out = reinterpret_cast<Bytef*>(body.data());
      z.avail_out = static_cast<uInt>(body.size());
      deflate(&z, Z_FINISH);
      body.resize(z.total_out);
      deflateEnd(&z);
    }
    return body;
  }
  static void u16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  static void u32(std::string& s, std::uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  }
  std::vector<Entry> entries_;
  std::vector<std::size_t> order_;
  std::string prefix_;
};

}  // namespace jorv::testing
