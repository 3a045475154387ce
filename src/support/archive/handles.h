#pragma once
// RAII aliases for the C handles of the archive module.

#include <archive.h>
#include <lzma.h>

#include <memory>

#include "support/fs/unique_fd.h"

namespace jorv::archive {

struct ArchiveReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using archive_read_ptr = std::unique_ptr<struct archive, ArchiveReadFree>;

// An lzma_stream that is ended when it goes out of scope; it may be set up again and again.
class LzmaStream {
 public:
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&stream_); }
  lzma_stream* get() { return &stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

using fs::unique_fd;

}  // namespace jorv::archive
