/*
 * Brings stranded entries into view by renaming alone, so nothing is copied or overwritten, and
 * reports success and failure alike on standard error.
 */
#include "operations/collection/leftovers.h"

#include <cerrno>
#include <cstdio>

#include "support/fs/fs.h"
#include "support/fs/names.h"

namespace jorv::operations {

void log_collection(const std::string& id, std::string_view text) {
  std::fprintf(stderr, "Jorv Studio: footage collection %s: %.*s\n", id.c_str(),
               static_cast<int>(text.size()), text.data());
}

bool show_beside(const std::string& path, const std::string& place, const std::string& id,
                 std::string_view why) {
  const std::string base = place + " (kept " + id.substr(0, 8);
  int err = 0;
  // At most 99 names are tried; when all are taken, err still holds the last refusal for the log
  // line.
  for (int n = 1; n < 100; ++n) {
    const std::string shown = base + (n == 1 ? std::string() : " " + std::to_string(n)) + ")";
    if (fs::rename_no_replace(path, shown) == 0) {
      log_collection(id, "kept " + shown + " (" + std::string(why) + ")");
      return true;
    }
    // Kept before later calls can change errno; only a taken name makes another number worth
    // trying.
    err = errno;
    if (err != EEXIST && err != ENOTEMPTY) break;
  }
  log_collection(id, "could not show " + path + " beside " + place + ": " + fs::error_text(err) +
                         " (" + std::string(why) + ")");
  return false;
}

}  // namespace jorv::operations
