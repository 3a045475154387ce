#pragma once
// RAII aliases for the C handles of the archive module.

#include <archive.h>

#include <memory>

#include "support/fs/unique_fd.h"

namespace jorv::archive {

struct ArchiveReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using archive_read_ptr = std::unique_ptr<struct archive, ArchiveReadFree>;

using fs::unique_fd;

}  // namespace jorv::archive
