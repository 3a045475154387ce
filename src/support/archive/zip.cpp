#include "support/archive/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/archive/handles.h"
#include "support/archive/inflate64.h"
#include "support/fs/fs.h"

namespace jorv::archive {
namespace {

constexpr std::uint16_t kMethodDeflate64 = 9;
constexpr std::uint16_t kMethodZstd = 93;

std::unexpected<std::string> os_error(int errnum) {
  return std::unexpected(fs::error_text(errnum));
}

// The archive read through one descriptor in large blocks (small ones make the reader crawl).
// Reads, not a mapping: a concurrent truncation of the file then gives a short read, not a signal.
struct ArchiveFile {
  static constexpr std::size_t kBlock = 1024 * 1024;
  unique_fd fd;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  std::vector<std::byte> block;
};

std::expected<ArchiveFile, std::string> open_archive(const std::filesystem::path& path) {
  ArchiveFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.fd) return os_error(errno);
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return os_error(errno);
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.block.resize(ArchiveFile::kBlock);
  return file;
}

// Reads up to `out.size()` bytes at `offset`; returns how many were read.
std::expected<std::size_t, std::string> read_at(const ArchiveFile& file, std::uint64_t offset,
                                                std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(file.fd.get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Exactly `size` bytes at `offset`, or nothing when the file is shorter or unreadable.
std::optional<std::vector<std::byte>> bytes_at(const ArchiveFile& file, std::uint64_t offset,
                                               std::uint64_t size) {
  if (offset > file.size || file.size - offset < size) return std::nullopt;
  std::vector<std::byte> out(static_cast<std::size_t>(size));
  auto n = read_at(file, offset, out);
  if (!n || *n != out.size()) return std::nullopt;
  return out;
}

la_ssize_t read_callback(struct archive* a, void* data, const void** buffer) {
  auto* file = static_cast<ArchiveFile*>(data);
  auto n = read_at(*file, file->pos, file->block);
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().c_str());
    return ARCHIVE_FATAL;
  }
  *buffer = file->block.data();
  file->pos += *n;
  return static_cast<la_ssize_t>(*n);
}

la_int64_t seek_callback(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* file = static_cast<ArchiveFile*>(data);
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(file->pos);
  if (whence == SEEK_END) base = static_cast<la_int64_t>(file->size);
  const la_int64_t target = base + offset;
  if (target < 0 || target > static_cast<la_int64_t>(file->size)) return ARCHIVE_FATAL;
  file->pos = static_cast<std::uint64_t>(target);
  return target;
}

la_int64_t skip_callback(struct archive*, void* data, la_int64_t request) {
  auto* file = static_cast<ArchiveFile*>(data);
  const auto left = static_cast<la_int64_t>(file->size > file->pos ? file->size - file->pos : 0);
  const auto n = std::min(request, left);
  file->pos += static_cast<std::uint64_t>(n);
  return n;
}

// What our own reading of the central directory knows of one entry; only needed for the entries
// whose data we decode ourselves.
struct DirectoryEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t header_offset = 0;
};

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

// Lists the central directory in the order the reader visits it: by local header offset, a
// repeated offset counting once. An archive we cannot make sense of gives nothing; the reader then
// reports it in its own words.
std::optional<std::vector<DirectoryEntry>> read_directory(const ArchiveFile& file) {
  if (file.size < 22) return std::nullopt;
  // The end record lies within the last 64 KiB and 22 bytes; the ZIP64 locator just before it.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file.size, 22 + 65535 + 20);
  const auto tail = bytes_at(file, file.size - tail_size, tail_size);
  if (!tail) return std::nullopt;
  const std::byte* t = tail->data();
  std::size_t eocd = tail->size();
  for (std::size_t at = tail->size() - 22 + 1; at-- > 0;) {
    if (le32(t + at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == tail->size()) return std::nullopt;
  std::uint64_t count = le16(t + eocd + 10);
  std::uint64_t cd_size = le32(t + eocd + 12);
  std::uint64_t cd_offset = le32(t + eocd + 16);
  if ((count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) && eocd >= 20 &&
      le32(t + eocd - 20) == 0x07064b50) {
    const auto z64 = bytes_at(file, le64(t + eocd - 20 + 8), 56);
    if (!z64 || le32(z64->data()) != 0x06064b50) return std::nullopt;
    count = le64(z64->data() + 32);
    cd_size = le64(z64->data() + 40);
    cd_offset = le64(z64->data() + 48);
  }
  const auto cd = bytes_at(file, cd_offset, cd_size);
  if (!cd) return std::nullopt;
  const std::size_t size = cd->size();
  std::vector<DirectoryEntry> entries;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (size - at < 46 || le32(cd->data() + at) != 0x02014b50) return std::nullopt;
    const std::byte* h = cd->data() + at;
    DirectoryEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed = le32(h + 20);
    e.uncompressed = le32(h + 24);
    e.header_offset = le32(h + 42);
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    if (size - at - 46 < name_len + extra_len + comment_len) return std::nullopt;
    // The ZIP64 field holds, in this order, only the sizes and offset that overflowed.
    const std::byte* extra = h + 46 + name_len;
    for (std::size_t x = 0; x + 4 <= extra_len;) {
      const std::uint16_t id = le16(extra + x);
      const std::size_t len = le16(extra + x + 2);
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const std::byte* f = extra + x + 4;
        std::size_t left = len;
        auto take = [&](std::uint64_t& field) {
          if (field == 0xffffffff && left >= 8) {
            field = le64(f);
            f += 8;
            left -= 8;
          }
        };
        take(e.uncompressed);
        take(e.compressed);
        take(e.header_offset);
      }
      x += 4 + len;
    }
    entries.push_back(e);
    at += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.header_offset < b.header_offset; });
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.header_offset == b.header_offset; }),
      entries.end());
  return entries;
}

std::expected<void, std::string> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Splits an entry name into the components that name a place; "" and "." name none.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The destination folder, walked component by component with descriptors so that a symbolic link
// planted anywhere below it is refused instead of followed.
class Destination {
 public:
  static std::expected<Destination, std::string> open(const std::filesystem::path& dir) {
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_error(errno);
    Destination d;
    d.root_ = std::move(fd);
    return d;
  }

  // Opens the folder made of `parts`, creating what is missing; returns a descriptor that stays
  // owned by this object.
  std::expected<int, std::string> folder(std::span<const std::string_view> parts) {
    std::string key;
    for (const auto part : parts) {
      key.append(part);
      key.push_back('/');
    }
    if (cached_ && key == cached_key_) return cached_.get();
    int at = root_.get();
    unique_fd current;
    for (const auto part : parts) {
      const std::string name(part);
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
      unique_fd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return os_error(errno);
      current = std::move(next);
      at = current.get();
    }
    if (!current) return root_.get();
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

 private:
  unique_fd root_;
  unique_fd cached_;
  std::string cached_key_;
};

std::string reader_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "Unknown ZIP reader error";
}

const char* entry_name(struct archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : archive_entry_pathname(entry);
}

std::expected<void, std::string> check_name(std::string_view name) {
  if (name.starts_with('/')) {
    return std::unexpected("Archive entry has an absolute path: " + std::string(name));
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") {
      return std::unexpected("Archive entry leads out of its folder: " + std::string(name));
    }
    start = end + 1;
  }
  return {};
}

std::expected<void, std::string> copy_reader_data(struct archive* a, int fd) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(reader_error(a));
    if (auto written = write_all(fd, block, size); !written) return written;
  }
}

// The compressed bytes of an entry, found through its local header.
std::expected<std::vector<std::byte>, std::string> entry_data(const ArchiveFile& file,
                                                              const DirectoryEntry& e) {
  const auto local = bytes_at(file, e.header_offset, 30);
  if (!local || le32(local->data()) != 0x04034b50) {
    return std::unexpected("Damaged local file header");
  }
  const std::uint64_t data_at =
      e.header_offset + 30 + le16(local->data() + 26) + le16(local->data() + 28);
  auto data = bytes_at(file, data_at, e.compressed);
  if (!data) return std::unexpected("Truncated ZIP file data");
  return std::move(*data);
}

// Writes decoded pieces to the file while keeping the CRC and size the directory promises.
class CheckedOutput {
 public:
  explicit CheckedOutput(int fd) : fd_(fd) {}
  std::expected<void, std::string> operator()(std::span<const std::byte> out) {
    // zlib's crc32 takes a 32-bit length; our pieces are far smaller.
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    size_ += out.size();
    return write_all(fd_, out.data(), out.size());
  }
  std::expected<void, std::string> check(const DirectoryEntry& e) const {
    if (size_ != e.uncompressed) return std::unexpected("ZIP uncompressed data size mismatch");
    if (crc_ != e.crc) return std::unexpected("ZIP bad CRC");
    return {};
  }

 private:
  int fd_;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t size_ = 0;
};

std::expected<void, std::string> copy_deflate64(std::span<const std::byte> data,
                                                CheckedOutput& output) {
  const auto produced =
      inflate64(data, [&](std::span<const std::byte> out) { return output(out); });
  if (!produced) return std::unexpected("Deflate64 decompression failed: " + produced.error());
  return {};
}

std::expected<void, std::string> copy_zstd(std::span<const std::byte> data, CheckedOutput& output) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return std::unexpected("Can't allocate data for zstd decompression");
  std::vector<std::byte> buffer(ZSTD_DStreamOutSize() * 8);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 0;
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(last)) {
      return std::unexpected(std::string("Zstd decompression failed: ") + ZSTD_getErrorName(last));
    }
    if (auto sent = output(std::span(buffer.data(), out.pos)); !sent) return sent;
    // Done when the last frame is complete and all input read; a full buffer may hide more
    // output, anything else without input left is a cut-off frame.
    if (in.pos == in.size && (last == 0 || out.pos < out.size)) break;
  }
  if (last != 0) return std::unexpected("Truncated zstd file body");
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_zip(const std::filesystem::path& zip,
                                            const std::filesystem::path& dest) {
  auto source = open_archive(zip);
  if (!source) return std::unexpected(source.error());
  const auto listed = read_directory(*source);
  const std::vector<DirectoryEntry> directory = listed.value_or(std::vector<DirectoryEntry>{});

  // The reader refuses an archive without entries, which has nothing to unpack.
  if (listed && listed->empty()) {
    auto destination = Destination::open(dest);
    if (!destination) return std::unexpected(destination.error());
    return {};
  }

  archive_read_ptr reader(archive_read_new());
  if (!reader) return std::unexpected("Could not allocate the ZIP reader");
  struct archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  // Resource forks stay ordinary entries, so the reader visits exactly the directory's entries.
  archive_read_set_format_option(a, "zip", "mac-ext", nullptr);
  archive_read_set_read_callback(a, read_callback);
  archive_read_set_seek_callback(a, seek_callback);
  archive_read_set_skip_callback(a, skip_callback);
  archive_read_set_callback_data(a, &*source);
  if (archive_read_open1(a) != ARCHIVE_OK) return std::unexpected(reader_error(a));

  auto destination = Destination::open(dest);
  if (!destination) return std::unexpected(destination.error());

  for (std::size_t index = 0;; ++index) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(reader_error(a));
    const DirectoryEntry* own = index < directory.size() ? &directory[index] : nullptr;
    // Our directory runs in step with the reader's; the size guards against a mismatch. Deflate64
    // the reader does not know, and its Zstandard path fails entries whose size is a whole number
    // of its output blocks, so we decode both ourselves.
    const bool in_step = own != nullptr && (!archive_entry_size_is_set(entry) ||
                                            static_cast<std::uint64_t>(archive_entry_size(entry)) ==
                                                own->uncompressed);
    const bool deflate64 = in_step && own->method == kMethodDeflate64;
    const bool zstd = in_step && own->method == kMethodZstd;

    // No password is ever given: the reader's own complaint about the entry is the failure.
    if (archive_entry_is_data_encrypted(entry) || ((deflate64 || zstd) && (own->flags & 1) != 0)) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      if (deflate64 || archive_read_data_block(a, &block, &size, &offset) >= ARCHIVE_WARN) {
        return std::unexpected("Encrypted file is unsupported");
      }
      return std::unexpected(reader_error(a));
    }

    const std::string name = entry_name(entry) != nullptr ? entry_name(entry) : "";
    if (auto ok = check_name(name); !ok) return ok;
    const auto parts = components(name);

    if (name.ends_with('/')) {
      if (auto made = destination->folder(parts); !made) return std::unexpected(made.error());
      continue;
    }
    if (parts.empty()) return os_error(EISDIR);
    auto parent = destination->folder(std::span(parts).first(parts.size() - 1));
    if (!parent) return std::unexpected(parent.error());
    const std::string leaf(parts.back());
    unique_fd file(::openat(*parent, leaf.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return os_error(errno);

    std::expected<void, std::string> written;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink_utf8(entry);
      if (target == nullptr) target = archive_entry_symlink(entry);
      const std::string_view text = target != nullptr ? target : "";
      written = write_all(file.get(), text.data(), text.size());
    } else if (deflate64 || zstd) {
      auto data = entry_data(*source, *own);
      if (!data) return std::unexpected(data.error());
      CheckedOutput output(file.get());
      written = deflate64 ? copy_deflate64(*data, output) : copy_zstd(*data, output);
      if (written) written = output.check(*own);
    } else {
      written = copy_reader_data(a, file.get());
    }
    if (!written) return written;
    if (::close(file.release()) != 0) return os_error(errno);
  }
}

}  // namespace jorv::archive
