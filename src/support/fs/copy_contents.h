#pragma once
// The one way bytes go from an open file to another, shared by the file copies of copy.cpp and the
// folder copies of copy_tree.cpp. Used inside src/support/fs only.
//
// Thread safety: free functions without shared state.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "support/fs/fs.h"

namespace jorv::fs::detail {

// Copies the first `size` bytes of `in` into the empty `out` and gives `out` that size, or less
// when the source ends sooner. Only the source's data is written: its holes stay holes in the
// copy, and a source that grows meanwhile (or never ends, as some kernel files do) adds nothing.
// The bytes go by a clone where the file system can, else by an in-kernel copy, else by a
// read/write loop. `stop` (fs.h), when given, is asked between pieces of at most 16 MiB.
std::expected<std::uint64_t, std::string> copy_contents(int in, int out, off_t size,
                                                        StopAsked stop = nullptr);

}  // namespace jorv::fs::detail
