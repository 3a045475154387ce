/*
 * Reads a folder's whole listing through detail::read_entries and translates each raw d_type to an
 * EntryType, with no stat per entry. Where the listing answers link or unknown,
 * is_regular_followed can settle the question with one stat.
 */
#include "support/fs/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs/folder_walk.h"
#include "support/fs/fs.h"
#include "support/fs/unique_fd.h"

namespace jorv::fs {
namespace {

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::regular;
    case DT_DIR:
      return EntryType::folder;
    case DT_LNK:
      return EntryType::link;
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::string> list_entries(
    const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(error_text(errno));
  // After success the stream owns `fd` and closedir closes it. After failure `fd` is still open
  // here, and errno is saved before close can change it.
  dir_ptr dir(::fdopendir(fd));
  if (!dir) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(error_text(saved));
  }
  auto listed = detail::read_entries(dir.get());
  if (!listed) return std::unexpected(listed.error());
  std::vector<FolderEntry> entries;
  entries.reserve(listed->size());
  for (detail::Entry& entry : *listed)
    entries.push_back({std::move(entry.name), type_of(entry.type)});
  return entries;
}

// A path that stat cannot resolve, such as a dangling link, counts as not regular.
bool is_regular_followed(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace jorv::fs
