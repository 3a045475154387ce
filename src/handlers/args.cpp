/*
 * Reads single arguments with fallback values and writes reply members as JSON text, relying on
 * `json` for parsing and quoting.
 */
#include "handlers/args.h"

namespace jorv::handlers {

std::string string_arg(const Arg& value) {
  return value && json::is_string(*value) ? json::string_of(*value) : std::string();
}

bool bool_arg(const Arg& value) { return value && json::is_true(*value); }

double number_arg(const Arg& value) {
  return value && json::is_number(*value) ? json::double_of(*value) : 0.0;
}

json::Elements list_arg(const Arg& value) {
  return json::Elements(value.value_or(json::ValueText{}));
}

void append_key(std::string& out, std::string_view key) {
  // The last character decides on the comma, so `out` must not be empty: after `{` none is
  // written, after a finished value one is.
  if (out.back() != '{') out += ',';
  json::append_quoted(out, key);
  out += ':';
}

void append_copy(std::string& out, const Arg& value) {
  if (value) {
    json::append_value(out, *value);
  } else {
    out += "null";
  }
}

void append_text_member(std::string& out, std::string_view key, std::string_view text) {
  append_key(out, key);
  json::append_quoted(out, text);
}

}  // namespace jorv::handlers
