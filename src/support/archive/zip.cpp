#include "support/archive/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "support/archive/directory.h"
#include "support/archive/handles.h"
#include "support/archive/inflate64.h"
#include "support/archive/unpack_limits.h"
#include "support/fs/fs.h"

namespace jorv::archive {
namespace {

constexpr std::uint16_t kMethodDeflate64 = 9;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint16_t kMethodXz = 95;
constexpr std::uint16_t kFlagEncrypted = 1;
constexpr std::uint16_t kFlagDescriptor = 8;
constexpr std::uint16_t kFlagUtf8 = 0x800;
// Large reads and writes: small ones make every decoder crawl.
constexpr std::size_t kBlock = 1024 * 1024;

std::unexpected<std::string> os_error(int errnum) {
  return std::unexpected(fs::error_text(errnum));
}

struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using zstd_dctx_ptr = std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree>;

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// Two entries whose local headers or data overlap let a small archive unpack without bound, the
// same compressed bytes written again under every name that points at them. No tool writes such
// an archive, so it is refused whole before anything is unpacked.
std::expected<void, std::string> check_no_overlap(int fd, std::uint64_t file_size,
                                                  const std::vector<DirectoryEntry>& directory) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(directory.size());
  for (const auto& e : directory) {
    auto at = data_offset(fd, file_size, e);
    if (!at) return std::unexpected(at.error());
    spans.emplace_back(e.header_offset, *at + e.compressed);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) {
      return std::unexpected("Damaged ZIP archive: entries overlap");
    }
  }
  return {};
}

// The entries the ZIP reader decodes, fed to it one after another as a stream of local headers
// made from the directory, each followed by its data. The directory's sizes and checksum stand in
// the made header, so the reader checks the data against them; its name is the entry's index, so
// that the reader's entries can be told to run in step with the directory.
class ReaderFeed {
 public:
  ReaderFeed(int fd, std::uint64_t size, const std::vector<DirectoryEntry>& directory)
      : fd_(fd), size_(size), directory_(directory), block_(kBlock) {}

  // The indexes of the entries in the stream, in the directory's order.
  std::vector<std::size_t>& indexes() { return indexes_; }
  // Set when the stream itself failed; the reader's text is then only a consequence.
  const std::string& error() const { return error_; }

  static la_ssize_t read(struct archive* a, void* data, const void** buffer) {
    auto* feed = static_cast<ReaderFeed*>(data);
    auto n = feed->next(buffer);
    if (!n) {
      feed->error_ = n.error();
      archive_set_error(a, EIO, "%s", n.error().c_str());
      return ARCHIVE_FATAL;
    }
    return static_cast<la_ssize_t>(*n);
  }

 private:
  std::expected<std::size_t, std::string> next(const void** buffer) {
    if (left_ == 0) {
      if (next_ == indexes_.size()) return 0;
      const std::size_t index = indexes_[next_++];
      const DirectoryEntry& e = directory_[index];
      auto at = data_offset(fd_, size_, e);
      if (!at) return std::unexpected(at.error());
      pos_ = *at;
      left_ = e.compressed;
      header_ = local_header(index, e);
      *buffer = header_.data();
      return header_.size();
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block_.size()));
    if (auto read = read_exactly(fd_, pos_, std::span(block_).first(n)); !read) {
      return std::unexpected(read.error());
    }
    pos_ += n;
    left_ -= n;
    *buffer = block_.data();
    return n;
  }

  static std::string local_header(std::size_t index, const DirectoryEntry& e) {
    const std::string name = std::to_string(index);
    const bool zip64 = e.compressed >= 0xffffffff || e.uncompressed >= 0xffffffff;
    std::string out;
    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, e.flags & ~(kFlagDescriptor | kFlagUtf8));
    put16(out, e.method);
    put32(out, 0);
    put32(out, e.crc);
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(e.compressed));
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(e.uncompressed));
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, static_cast<std::uint32_t>((zip64 ? 20 : 0) + e.aes_field.size()));
    out += name;
    if (zip64) {
      put16(out, 0x0001);
      put16(out, 16);
      put64(out, e.uncompressed);
      put64(out, e.compressed);
    }
    out += e.aes_field;
    return out;
  }

  int fd_;
  std::uint64_t size_;
  const std::vector<DirectoryEntry>& directory_;
  std::vector<std::size_t> indexes_;
  std::size_t next_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t left_ = 0;
  std::string header_;
  std::vector<std::byte> block_;
  std::string error_;
};

std::expected<void, std::string> write_all(int fd, const void* data, std::size_t size) {
  if (!fs::write_all(fd, {static_cast<const char*>(data), size})) return os_error(errno);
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
  // `root` stays owned by the caller and must outlive this object.
  explicit Destination(int root) : root_(root) {}

  // Opens the folder made of `parts`, creating what is missing; returns a descriptor that stays
  // owned by this object.
  std::expected<int, std::string> folder(std::span<const std::string_view> parts) {
    std::string key;
    for (const auto part : parts) {
      key.append(part);
      key.push_back('/');
    }
    if (cached_ && key == cached_key_) return cached_.get();
    int at = root_;
    unique_fd current;
    for (const auto part : parts) {
      const std::string name(part);
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
      unique_fd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return os_error(errno);
      current = std::move(next);
      at = current.get();
    }
    if (!current) return root_;
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

 private:
  int root_;
  unique_fd cached_;
  std::string cached_key_;
};

// The reader's text, without the line feed some of its texts end in.
std::string reader_error(struct archive* a) {
  const char* text = archive_error_string(a);
  std::string out = text != nullptr ? text : "Unknown ZIP reader error";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::expected<void, std::string> check_name(std::string_view name) {
  if (name.starts_with('/')) {
    return std::unexpected("Archive entry has an absolute path: " + std::string(name));
  }
  for (const auto part : components(name)) {
    if (part == "..") {
      return std::unexpected("Archive entry leads out of its folder: " + std::string(name));
    }
  }
  return {};
}

std::string size_mismatch(std::uint64_t read, std::uint64_t expected) {
  char text[96];
  std::snprintf(text, sizeof text,
                "ZIP uncompressed data is wrong size (read %" PRIu64 ", expected %" PRIu64 ")",
                read, expected);
  return text;
}

// An entry stops as soon as it outgrows its declared size, so how much more it holds is unknown.
std::string size_overrun(std::uint64_t expected) {
  char text[96];
  std::snprintf(text, sizeof text,
                "ZIP uncompressed data is wrong size (read more than %" PRIu64 ", expected %" PRIu64
                ")",
                expected, expected);
  return text;
}

std::string bad_crc(std::uint32_t computed, std::uint32_t expected) {
  char text[64];
  std::snprintf(text, sizeof text, "ZIP bad CRC: 0x%" PRIx32 " should be 0x%" PRIx32, computed,
                expected);
  return text;
}

// Copies the reader's current entry; any complaint of the reader, a warning included (that is how
// it reports a bad checksum), fails the entry.
std::expected<void, std::string> copy_reader_data(struct archive* a, int fd,
                                                  const DirectoryEntry& e) {
  std::uint64_t written = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(reader_error(a));
    if (size > e.uncompressed - written) return std::unexpected(size_overrun(e.uncompressed));
    if (auto done = write_all(fd, block, size); !done) return done;
    written += size;
  }
  // The reader compares only the low 32 bits of the size.
  if (written != e.uncompressed) return std::unexpected(size_mismatch(written, e.uncompressed));
  return {};
}

// Writes decoded pieces to the file while keeping the CRC and size the directory promises; nothing
// beyond that size is written.
class CheckedOutput {
 public:
  CheckedOutput(int fd, std::uint64_t declared) : fd_(fd), declared_(declared) {}
  std::expected<void, std::string> operator()(std::span<const std::byte> out) {
    if (out.size() > declared_ - size_) return std::unexpected(size_overrun(declared_));
    // zlib's crc32 takes a 32-bit length; our pieces are far smaller.
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    size_ += out.size();
    return write_all(fd_, out.data(), out.size());
  }
  std::expected<void, std::string> check(const DirectoryEntry& e) const {
    if (size_ != e.uncompressed) return std::unexpected(size_mismatch(size_, e.uncompressed));
    if (crc_ != e.crc) return std::unexpected(bad_crc(static_cast<std::uint32_t>(crc_), e.crc));
    return {};
  }

 private:
  int fd_;
  std::uint64_t declared_;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t size_ = 0;
};

// Decodes the methods the ZIP reader lacks (Deflate64), gets wrong (its Zstandard path fails
// entries whose size is a whole number of its output blocks) or decodes without a memory limit
// (XZ, whose every block may declare a dictionary of up to 4 GiB). One decoder context and one set
// of buffers serve every entry: making them anew for each small file costs more than decoding it.
class OwnDecoder {
 public:
  OwnDecoder(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::expected<void, std::string> copy(const DirectoryEntry& e, int out) {
    auto at = data_offset(fd_, size_, e);
    if (!at) return std::unexpected(at.error());
    CheckedOutput output(out, e.uncompressed);
    auto done = e.method == kMethodZstd ? copy_zstd(*at, e, output)
                : e.method == kMethodXz ? copy_xz(*at, e, output)
                                        : copy_deflate64(*at, e, output);
    if (!done) return done;
    return output.check(e);
  }

 private:
  std::expected<void, std::string> copy_deflate64(std::uint64_t at, const DirectoryEntry& e,
                                                  CheckedOutput& output) {
    // Read piece by piece: an entry's compressed data may be larger than memory.
    std::uint64_t left = e.compressed;
    const InflateSource source =
        [&](std::span<std::byte> piece) -> std::expected<std::size_t, std::string> {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (auto read = read_exactly(fd_, at, piece.first(n)); !read) {
        return std::unexpected(read.error());
      }
      at += n;
      left -= n;
      return n;
    };
    const auto produced =
        inflate64(source, [&](std::span<const std::byte> out) { return output(out); });
    if (!produced) return std::unexpected("Deflate64 decompression failed: " + produced.error());
    return {};
  }

  void make_buffers() {
    if (data_.empty()) {
      data_.resize(kBlock);
      out_.resize(4 * kBlock);
    }
  }

  // The texts are those the ZIP reader gives for the same failures.
  std::expected<void, std::string> copy_xz(std::uint64_t at, const DirectoryEntry& e,
                                           CheckedOutput& output) {
    make_buffers();
    lzma_stream* s = xz_.get();
    if (const lzma_ret r = lzma_stream_decoder(s, kDecoderMemoryLimit, 0); r != LZMA_OK) {
      return std::unexpected("xz initialization failed(" + std::to_string(r) + ")");
    }
    std::uint64_t left = e.compressed;
    s->avail_in = 0;
    for (;;) {
      if (s->avail_in == 0 && left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data_.size()));
        if (auto read = read_exactly(fd_, at, std::span(data_).first(n)); !read) return read;
        at += n;
        left -= n;
        s->next_in = reinterpret_cast<const std::uint8_t*>(data_.data());
        s->avail_in = n;
      }
      s->next_out = reinterpret_cast<std::uint8_t*>(out_.data());
      s->avail_out = out_.size();
      const lzma_ret r = lzma_code(s, left == 0 ? LZMA_FINISH : LZMA_RUN);
      if (auto sent = output(std::span(out_.data(), out_.size() - s->avail_out)); !sent) {
        return sent;
      }
      switch (r) {
        case LZMA_OK:
          continue;
        case LZMA_STREAM_END:
          if (left != 0 || s->avail_in != 0) return std::unexpected("xz premature end of stream");
          return {};
        case LZMA_MEMLIMIT_ERROR:
          return std::unexpected(too_much_memory(e.name, "XZ", lzma_memusage(s)));
        case LZMA_DATA_ERROR:
          return std::unexpected("xz data error (error " + std::to_string(r) + ")");
        case LZMA_BUF_ERROR:
          return std::unexpected("Truncated xz file body");
        default:
          return std::unexpected("xz unknown error " + std::to_string(r));
      }
    }
  }

  std::expected<void, std::string> copy_zstd(std::uint64_t at, const DirectoryEntry& e,
                                             CheckedOutput& output) {
    if (!ctx_) {
      ctx_.reset(ZSTD_createDCtx());
      if (!ctx_) return std::unexpected("Can't allocate data for zstd decompression");
      make_buffers();
    } else {
      ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
    }
    std::uint64_t left = e.compressed;
    std::size_t last = 0;
    ZSTD_inBuffer in{data_.data(), 0, 0};
    for (;;) {
      if (in.pos == in.size && left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data_.size()));
        if (auto read = read_exactly(fd_, at, std::span(data_).first(n)); !read) return read;
        at += n;
        left -= n;
        in = {data_.data(), n, 0};
      }
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      last = ZSTD_decompressStream(ctx_.get(), &out, &in);
      if (ZSTD_isError(last)) {
        return std::unexpected(std::string("Zstd decompression failed: ") +
                               ZSTD_getErrorName(last));
      }
      if (auto sent = output(std::span(out_.data(), out.pos)); !sent) return sent;
      // Done when all input is read and the decoder holds nothing back: a full output buffer may
      // hide more output, anything else without input left is a cut-off frame.
      if (left == 0 && in.pos == in.size && out.pos < out.size) break;
    }
    if (last != 0) return std::unexpected("Truncated zstd file body");
    return {};
  }

  int fd_;
  std::uint64_t size_;
  zstd_dctx_ptr ctx_;
  LzmaStream xz_;
  std::vector<std::byte> data_;
  std::vector<std::byte> out_;
};

bool own_method(const DirectoryEntry& e) {
  return e.method == kMethodDeflate64 || e.method == kMethodZstd || e.method == kMethodXz;
}

// The ZIP reader over the feed, opened when the first entry it decodes comes up.
class Reader {
 public:
  Reader(int fd, std::uint64_t size, const std::vector<DirectoryEntry>& directory)
      : feed_(fd, size, directory) {
    for (std::size_t i = 0; i < directory.size(); ++i) {
      const auto& e = directory[i];
      if (!e.name.ends_with('/') && !own_method(e)) feed_.indexes().push_back(i);
    }
  }

  // Moves the reader to the directory's entry `index`, the next one it decodes. No password is
  // ever given: an encrypted entry fails here with the reader's own complaint.
  std::expected<struct archive*, std::string> start(std::size_t index) {
    if (!reader_) {
      reader_.reset(archive_read_new());
      if (!reader_) return std::unexpected("Could not allocate the ZIP reader");
      archive_read_support_format_zip_streamable(reader_.get());
      archive_read_set_read_callback(reader_.get(), ReaderFeed::read);
      archive_read_set_callback_data(reader_.get(), &feed_);
      if (archive_read_open1(reader_.get()) != ARCHIVE_OK) return failure();
    }
    struct archive* a = reader_.get();
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(a, &entry) != ARCHIVE_OK) return failure();
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || name != std::to_string(index)) {
      return std::unexpected("Damaged ZIP central directory");
    }
    if (archive_entry_is_data_encrypted(entry)) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      if (archive_read_data_block(a, &block, &size, &offset) == ARCHIVE_OK) {
        return std::unexpected("Encrypted file is unsupported");
      }
      return failure();
    }
    return a;
  }

  // The text of a failure while the reader worked, `text` unless reading the archive itself
  // failed, which comes first: the reader's own text is then only its consequence.
  std::unexpected<std::string> failure(std::string text) const {
    return std::unexpected(feed_.error().empty() ? std::move(text) : feed_.error());
  }
  std::unexpected<std::string> failure() const { return failure(reader_error(reader_.get())); }

 private:
  ReaderFeed feed_;
  archive_read_ptr reader_;
};

}  // namespace

std::expected<void, std::string> unpack_zip(int zip_fd, int dest_dirfd) {
  struct stat st {};
  if (::fstat(zip_fd, &st) != 0) return os_error(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto directory = read_directory(zip_fd, size);
  if (!directory) return std::unexpected(directory.error());
  if (auto apart = check_no_overlap(zip_fd, size, *directory); !apart) return apart;
  if (auto fits = check_decoder_memory(zip_fd, size, *directory); !fits) return fits;
  if (auto fits = check_free_space(dest_dirfd, *directory); !fits) return fits;

  Destination destination(dest_dirfd);
  Reader reader(zip_fd, size, *directory);
  OwnDecoder own(zip_fd, size);
  for (std::size_t index = 0; index < directory->size(); ++index) {
    const DirectoryEntry& e = (*directory)[index];
    if (auto ok = check_name(e.name); !ok) return ok;
    const auto parts = components(e.name);
    if (e.name.ends_with('/')) {
      if (auto made = destination.folder(parts); !made) return std::unexpected(made.error());
      continue;
    }

    // An encrypted entry fails before anything is made for it.
    struct archive* a = nullptr;
    if (!own_method(e)) {
      auto started = reader.start(index);
      if (!started) return std::unexpected(started.error());
      a = *started;
    } else if ((e.flags & kFlagEncrypted) != 0) {
      return std::unexpected("Encrypted file is unsupported");
    }

    if (parts.empty()) return os_error(EISDIR);
    auto parent = destination.folder(std::span(parts).first(parts.size() - 1));
    if (!parent) return std::unexpected(parent.error());
    const std::string leaf(parts.back());
    unique_fd file(::openat(*parent, leaf.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return os_error(errno);
    // A link entry's data is its link text, which becomes the file's contents.
    if (a == nullptr) {
      if (auto written = own.copy(e, file.get()); !written) return written;
    } else if (auto written = copy_reader_data(a, file.get(), e); !written) {
      return reader.failure(written.error());
    }
    if (::close(file.release()) != 0) return os_error(errno);
  }
  return {};
}

std::expected<void, std::string> unpack_zip(const std::filesystem::path& zip,
                                            const std::filesystem::path& dest) {
  unique_fd source(::open(zip.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return os_error(errno);
  unique_fd folder(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return os_error(errno);
  return unpack_zip(source.get(), folder.get());
}

}  // namespace jorv::archive
