#pragma once
// The lenient argument reading that every panel handler shares: a missing argument or one of the
// wrong JSON type silently takes its default, and `data` that is not an object has no arguments.
//
// Thread safety: pure functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::handlers {

using Json = nlohmann::json;

// The value under `key`, or null when `data` is not an object or lacks the key.
const Json* find_arg(const Json& data, std::string_view key);

// The text of a JSON string; "" otherwise.
std::string string_arg(const Json& data, std::string_view key);
// The array; an empty one otherwise.
const Json::array_t& list_arg(const Json& data, std::string_view key);
// True only for JSON true.
bool bool_arg(const Json& data, std::string_view key);
// Any JSON number as the nearest 64-bit float; 0.0 otherwise.
double number_arg(const Json& data, std::string_view key);

// A reply carrying the request's `type` (and `prefix` when given) and, when `data` has the key
// `requestId`, a copy of its value, null included.
Json base_reply(const std::string& type, const std::optional<std::string>& prefix,
                const Json& data);

}  // namespace jorv::handlers
