/*
 * Trims text by stepping code points inward from its ends and returning a view into the caller's
 * bytes, so a trimmed result is valid only as long as they are. Lower-casing builds a new string
 * through an ICU case map, with an ASCII pass when ICU fails.
 */
#include "tools/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace jorv::tools {
namespace {

// Decodes the code point that starts at `i`; -1 for a malformed sequence.
UChar32 next_at(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index,
          static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(index);
  return c;
}

// Steps back one code point: `end` moves to its first byte, and a malformed sequence gives a
// negative value.
UChar32 previous_before(std::string_view text, std::size_t& end) {
  UChar32 c = 0;
  auto index = static_cast<int32_t>(end);
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, index, c);
  end = static_cast<std::size_t>(index);
  return c;
}

// The sign test makes a malformed sequence count as text, so trimming stops there and keeps it.
bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves a copy, so `i` stays before the first code point that is kept.
    std::size_t next = i;
    if (!is_space(next_at(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

}  // namespace

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t before = end;
    if (!is_space(previous_before(text, before))) break;
    end = before;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_start(text)); }

std::string to_lower_unicode(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  // Lower-casing can lengthen UTF-8: U+023A takes two bytes, its lower case U+2C65 three.
  std::string out(text.size() * 3 + 4, '\0');
  int32_t n = 0;
  if (U_SUCCESS(status)) {
    n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
  }
  // Reached when either the opening of the map or the mapping failed.
  if (U_FAILURE(status)) {
    std::string ascii(text);
    for (auto& c : ascii) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ascii;
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace jorv::tools
