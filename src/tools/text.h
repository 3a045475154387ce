#pragma once
// Text helpers of the tool catalog and installer: Unicode white space and lower-casing.
//
// Thread safety: pure functions; callable from any thread.

#include <string>
#include <string_view>

namespace jorv::tools {

// `text` without Unicode white space (the White_Space property) at either end. Invalid UTF-8 is
// kept as it is.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (context-free rules, final sigma included). Text that
// is not valid UTF-8 is lower-cased in its ASCII letters only.
std::string to_lower_unicode(std::string_view text);

}  // namespace jorv::tools
