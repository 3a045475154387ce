/*
 * Turns a list of TarEntry values into the bytes of one archive with libarchive, keeping the order
 * of the list, so that a test can also build packages an installer must refuse, such as paths with
 * "..".
 */
#pragma once
// Builds .tar.gz packages in memory for the install tests.

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace jorv::shell::updater::testing {

struct TarEntry {
  std::string path;
  std::string content;  // file content, or the target of a link
  enum Kind { file, dir, symlink } kind = file;
  int mode = 0644;
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  // The whole compressed archive has to fit in these 16 MiB; libarchive writes into the buffer and
  // counts in `used`.
  std::vector<char> buffer(16 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) std::abort();
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    if (e.kind == TarEntry::dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.kind == TarEntry::symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // A tar header states the size of the content that follows, so it is set before the header
      // is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream and its trailer, so `used` is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace jorv::shell::updater::testing
