#pragma once
// The one way a file is replaced whole, shared by the writers of atomic_write.cpp and the copies of
// copy.cpp. Used inside src/support/fs only.
//
// Thread safety: free functions without shared state.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/fs/fs.h"

namespace jorv::fs::detail {

// What may stand at the place that a replacement takes.
enum class TargetRule {
  any,              // whatever is there is renamed over
  regular_or_link,  // a regular file or a link, which is replaced itself; anything else fails
};

// Which permission bits a replacement gives a file that takes the place of a regular file.
enum class ReplacedMode {
  ignore,  // `mode` and `rule` alone decide, as for a new file (copies set their source's bits)
  keep,    // the replaced file's own bits (set-id bits left out); `mode` and `rule` decide only
           // for a new file or one that replaces anything else (a link)
};

// How a replacement makes its temporary.
enum class Temporary {
  named,          // under a fresh marked name from the start
  unnamed_first,  // without a name (O_TMPFILE) while it fills, so that a kill then leaves nothing,
                  // and under a fresh marked name only once it is whole; named from the start
                  // where the file system has no unnamed files
};

// Whether `name` has the form of the temporaries made here: "." + the final name + "." + 12
// lower-case hex digits + ".tmp".
bool is_temporary_name(std::string_view name);
// Whether `name` is one that was made here: of that form, and its digits carry the check of
// leftover_names.h. For folders that are not the program's own, where a user's file may be named
// alike.
bool is_marked_temporary_name(std::string_view name);

// What a replacement puts into its open temporary `fd`; errno-style failures travel as texts.
using Filler = std::function<std::expected<void, std::string>(int fd)>;

// A new temporary beside `path`, given its final permission bits before a byte is written, filled,
// flushed, renamed over `path`, and the folder flushed (both flushes left to the caller with
// `Flush::by_caller`). On failure `path` is untouched and the temporary is removed. The place
// itself is never opened, so nothing standing there can make this wait. A path holding a NUL byte
// fails before anything is touched.
std::expected<void, std::string> replace_through_temporary(
    const std::filesystem::path& path, mode_t mode, ModeRule rule, TargetRule target,
    const Filler& fill, Flush flush = Flush::each_file,
    ReplacedMode replaced = ReplacedMode::ignore, Temporary temporary = Temporary::named);

}  // namespace jorv::fs::detail
