#pragma once
// Path texts as the panels send them: byte strings split on "/", where empty and "." components
// carry no meaning, so "a//b/./c/" and "a/b/c" name the same place.
//
// Thread safety: pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::operations {

// Paths reach the system as C strings, which end at the first NUL: a path or name holding one
// would name another place than the panel sent. Fails with a text saying so.
std::expected<void, std::string> check_no_nul(std::string_view path);

// The last component; none for "", "/", "." and a path ending in "..".
std::optional<std::string> file_name(std::string_view path);

// True when `name` is one file name: not empty, not "." or "..", and without "/".
bool is_file_name(std::string_view name);

// The path without its last component; "" for a bare name, none when there is no last component.
std::optional<std::string> parent_path(std::string_view path);

// `base` followed by `tail`, with one "/" between them unless `base` already ends in one; an
// absolute `tail` stands on its own.
std::string join_path(std::string_view base, std::string_view tail);

// The components used to compare two paths: "/" first for an absolute path, then the names.
std::vector<std::string> path_components(std::string_view path);

// The text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace jorv::operations
