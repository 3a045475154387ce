#include "support/archive/directory.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "support/fs/fs.h"

namespace jorv::archive {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;

std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) |
                                    (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t le32(const std::byte* p) {
  return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const std::byte* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

std::unexpected<std::string> damaged() {
  return std::unexpected(std::string("Damaged ZIP central directory"));
}

// Whether a directory record starts at `offset`; an empty directory has nothing to check.
bool directory_at(int fd, std::uint64_t offset, std::uint64_t count) {
  if (count == 0) return true;
  std::byte sig[4];
  return read_exactly(fd, offset, sig) && le32(sig) == kCentralSignature;
}

// Takes the 64-bit values of the ZIP64 field; it holds, in this order, only those that overflowed.
void apply_zip64(DirectoryEntry& e, const std::byte* field, std::size_t left) {
  auto take = [&](std::uint64_t& value) {
    if (value == 0xffffffff && left >= 8) {
      value = le64(field);
      field += 8;
      left -= 8;
    }
  };
  take(e.uncompressed);
  take(e.compressed);
  take(e.header_offset);
}

// Whether the attributes of a directory record mark a folder: the Unix file type for archives
// made on Unix, the folder bit for those made on MS-DOS and Windows.
bool is_folder(const std::byte* h) {
  const unsigned made_on = std::to_integer<unsigned>(h[5]);
  const std::uint32_t attributes = le32(h + 38);
  if (made_on == 3) return ((attributes >> 16) & 0170000) == 0040000;
  if (made_on == 0) return (attributes & 0x10) != 0;
  return false;
}

}  // namespace

std::expected<void, std::string> read_exactly(int fd, std::uint64_t offset,
                                              std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::error_text(errno));
    }
    if (n == 0) return std::unexpected("Truncated ZIP file data");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::uint64_t, std::string> data_offset(int fd, std::uint64_t file_size,
                                                      const DirectoryEntry& e) {
  std::byte local[30];
  if (!read_exactly(fd, e.header_offset, local) || std::to_integer<unsigned>(local[0]) != 'P' ||
      std::to_integer<unsigned>(local[1]) != 'K' || std::to_integer<unsigned>(local[2]) != 3 ||
      std::to_integer<unsigned>(local[3]) != 4) {
    return std::unexpected("Damaged local file header");
  }
  auto len16 = [&](int at) {
    return std::to_integer<unsigned>(local[at]) | (std::to_integer<unsigned>(local[at + 1]) << 8);
  };
  const std::uint64_t at = e.header_offset + 30 + len16(26) + len16(28);
  if (at > file_size || file_size - at < e.compressed) {
    return std::unexpected("Truncated ZIP file data");
  }
  return at;
}

std::expected<std::vector<DirectoryEntry>, std::string> read_directory(int fd, std::uint64_t size) {
  if (size < kEndSize) return std::unexpected("Unrecognized archive format");
  // The end record lies within the last 64 KiB and 22 bytes (its comment is at most 65535 bytes
  // long); the ZIP64 locator and end record just before it.
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(size, kEndSize + 65535 + kZip64LocatorSize + kZip64EndSize);
  const std::uint64_t tail_at = size - tail_size;
  std::vector<std::byte> tail(static_cast<std::size_t>(tail_size));
  if (auto read = read_exactly(fd, tail_at, tail); !read) return std::unexpected(read.error());
  const std::byte* t = tail.data();
  std::size_t end = tail.size();
  // The last signature whose comment fits in the file; a signature inside a comment is passed by.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (le32(t + at) == kEndSignature && at + kEndSize + le16(t + at + 20) <= tail.size()) {
      end = at;
      break;
    }
  }
  if (end == tail.size()) return std::unexpected("Unrecognized archive format");

  std::uint64_t count = le16(t + end + 10);
  std::uint64_t cd_size = le32(t + end + 12);
  std::uint64_t cd_offset = le32(t + end + 16);
  // Where the directory really ends: at the end record, or at the ZIP64 end record before it.
  std::uint64_t cd_end = tail_at + end;
  const bool zip64 = end >= kZip64LocatorSize + kZip64EndSize &&
                     le32(t + end - kZip64LocatorSize) == kZip64LocatorSignature;
  if (zip64) {
    // The record sits just before the locator unless it carries extensible data; then only the
    // locator's offset finds it.
    std::array<std::byte, kZip64EndSize> record{};
    cd_end = tail_at + end - kZip64LocatorSize - kZip64EndSize;
    if (!read_exactly(fd, cd_end, record) || le32(record.data()) != kZip64EndSignature) {
      cd_end = le64(t + end - kZip64LocatorSize + 8);
      if (!read_exactly(fd, cd_end, record) || le32(record.data()) != kZip64EndSignature) {
        return damaged();
      }
    }
    count = le64(record.data() + 32);
    cd_size = le64(record.data() + 40);
    cd_offset = le64(record.data() + 48);
  }
  if (cd_size > cd_end || count > cd_size / kCentralSize) return damaged();
  // Offsets count from the start of the archive. A stub put in front without moving them shifts
  // everything by its length, which the directory's real place tells.
  std::uint64_t shift = 0;
  if (!directory_at(fd, cd_offset, count)) {
    const std::uint64_t real = cd_end - cd_size;
    if (real < cd_offset || !directory_at(fd, real, count)) return damaged();
    shift = real - cd_offset;
  }
  if (cd_offset + shift + cd_size > cd_end) return damaged();

  std::vector<std::byte> cd(static_cast<std::size_t>(cd_size));
  if (auto read = read_exactly(fd, cd_offset + shift, cd); !read) {
    return std::unexpected(read.error());
  }
  std::vector<DirectoryEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < kCentralSize || le32(cd.data() + at) != kCentralSignature) {
      return damaged();
    }
    const std::byte* h = cd.data() + at;
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    if (cd.size() - at - kCentralSize < name_len + extra_len + comment_len) return damaged();
    DirectoryEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed = le32(h + 20);
    e.uncompressed = le32(h + 24);
    e.header_offset = le32(h + 42);
    const auto* name = reinterpret_cast<const char*>(h + kCentralSize);
    e.name.assign(name, std::find(name, name + name_len, '\0'));
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    if (is_folder(h) && !e.name.ends_with('/')) e.name.push_back('/');
    const std::byte* extra = h + kCentralSize + name_len;
    for (std::size_t x = 0; x + 4 <= extra_len;) {
      const std::uint16_t id = le16(extra + x);
      const std::size_t len = le16(extra + x + 2);
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) apply_zip64(e, extra + x + 4, len);
      if (id == 0x9901) e.aes_field.assign(reinterpret_cast<const char*>(extra + x), 4 + len);
      x += 4 + len;
    }
    e.header_offset += shift;
    entries.push_back(std::move(e));
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return entries;
}

}  // namespace jorv::archive
