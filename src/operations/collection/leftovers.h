#pragma once
// What a collection cannot settle because the user changed it, or because the system refuses to
// remove it, is never left in a hidden working folder: it moves to a visible name beside its place
// and the program's log (its standard error) names it.
//
// Thread safety: free functions without shared state; callable from any thread.

#include <string>
#include <string_view>

namespace jorv::operations {

// Writes one line about the collection `id` to the log.
void log_collection(const std::string& id, std::string_view text);

// Moves `path` to "<place> (kept <first 8 digits of id>)", or that with " 2", " 3" … where the
// name is taken (never over anything), and logs where it went and `why`. False, logged as well,
// when it cannot be moved.
bool show_beside(const std::string& path, const std::string& place, const std::string& id,
                 std::string_view why);

}  // namespace jorv::operations
