#pragma once
// Helpers that the shell's plug-ins share for reading a page call's arguments and answering it.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell.h"

namespace jorv::shell::ops {

inline std::string string_or(const nlohmann::json& args, const char* key, std::string fallback) {
  auto found = args.find(key);
  if (found != args.end() && found->is_string()) return found->get<std::string>();
  return fallback;
}

using Json = nlohmann::json;
using Reply = std::expected<Json, std::string>;

inline void reply(const Answer& answer, Reply result) {
  answer(result ? CallResult(json_text(*result)) : std::unexpected(result.error()));
}

// An operation that answers at once with a JSON value or a rejection text.
inline Operation sync_op(std::function<Reply(const AppHandle&, const Json&)> run) {
  return [run](const AppHandle& app, const Json& args, Answer answer) {
    reply(answer, run(app, args));
  };
}

inline std::expected<std::string, std::string> string_arg(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return std::unexpected("missing or invalid argument `" + std::string(key) + "`");
  }
  return found->get<std::string>();
}

// A count or handle: a whole number from 0, however the JSON reader typed it.
inline bool is_count(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

inline std::expected<std::uint32_t, std::string> rid_arg(const Json& args,
                                                         const char* key = "rid") {
  auto found = args.find(key);
  if (found == args.end() || !is_count(*found)) {
    return std::unexpected("missing or invalid argument `" + std::string(key) + "`");
  }
  return found->get<std::uint32_t>();
}

}  // namespace jorv::shell::ops
