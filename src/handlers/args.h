#pragma once
// The lenient argument reading that every panel handler shares: a missing argument or one of the
// wrong JSON type silently takes its default, and `data` that is not an object has no arguments.
// Arguments are read from the request's text as it stands, and replies are written straight into
// the reply text, keys in ascending order.
//
// Thread safety: pure functions.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.h"

namespace jorv::handlers {

using Arg = std::optional<json::ValueText>;

// The values under `keys` in one pass over `data`; a repeated key keeps its last value.
template <std::size_t N>
std::array<Arg, N> find_args(json::ValueText data, const std::array<std::string_view, N>& keys) {
  std::array<Arg, N> found;
  for (json::Members m(data); m.next();) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key() == keys[i]) {
        found[i] = m.value();
        break;
      }
    }
  }
  return found;
}

// The text of a JSON string; "" otherwise.
std::string string_arg(const Arg& value);
// True only for JSON true.
bool bool_arg(const Arg& value);
// Any JSON number as the nearest 64-bit float; 0.0 otherwise.
double number_arg(const Arg& value);
// The elements of an array; none otherwise.
json::Elements list_arg(const Arg& value);

// Appends `"key":` after an opening brace or after an earlier member.
void append_key(std::string& out, std::string_view key);
// Appends a copy of `value`, null when there is none.
void append_copy(std::string& out, const Arg& value);
// Appends `"key":` and the quoted text.
void append_text_member(std::string& out, std::string_view key, std::string_view text);

}  // namespace jorv::handlers
