#pragma once
// Strict record reading and the writers that every record of the program goes through.
//
// A record is a plain struct described once by a specialisation of `Record<T>`:
//
//   struct Prefs { bool launch_in_background; };
//   template <> struct jorv::json::Record<Prefs> {
//     static constexpr std::string_view name = "struct Prefs";
//     static constexpr std::string_view positional = "struct Prefs with 1 element";
//     static constexpr auto fields = std::tuple{field("launch_in_background",
//                                                     &Prefs::launch_in_background)};
//   };
//
// Field member types: bool, std::string, double, std::int64_t, std::uint64_t, nlohmann::json (any
// value; null counts as present), ValueText (any value, checked but not built), std::optional<X>
// (absent or null gives no value; written as null), std::vector<X> and nested records. Every field
// that is not std::optional is required. The order of `fields` is the order of the keys when
// written, of the values in the positional form and of the missing-field check.
//
// Reading from text (or reply bytes) reports failures with " at line L column C"; reading from an
// already parsed value (a command's `request`) reports them without a position. The texts follow
// the usual strict reader wording: "missing field `k`", "duplicate field `k`",
// "invalid type: <found>, expected <what>", "invalid length <n>, expected <what>",
// "trailing characters", "EOF while parsing a value" ...
//
// Texts are read as UTF-8: a string holding bytes that are not valid UTF-8 fails with "invalid
// unicode code point". Lists and objects nest at most 127 deep ("recursion limit exceeded"),
// except inside a skipped value.
//
// Free values are nlohmann::json: an integer literal that fits 64 bits stays an integer (signed
// when negative, else unsigned), any other number is a double; a number too large for a double
// fails. Objects come out with their keys in ascending byte order.
//
// Thread safety: all functions are pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace jorv::json {

// Describes a record's fields; see the header comment.
template <class T>
struct Record;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

// Parses a whole text as a free JSON value; only white space may follow it.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// Reads a whole text as T (a record, a std::vector of records, or any supported field type).
template <class T>
std::expected<T, std::string> read(std::string_view text);

// Reads an already parsed value as T; failure texts carry no position.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value);

// Compact form: no white space anywhere.
template <class T>
std::string write_compact(const T& value);

// Pretty form: two-space indent, one member per line, no line end after the last bracket; "[]"
// and "{}" for empty containers.
template <class T>
std::string write_pretty(const T& value);

// Free values; objects with their keys in ascending byte order, doubles in `format_double` form.
std::string write_compact(const nlohmann::json& value);
std::string write_pretty(const nlohmann::json& value);

// The shortest text that reads back to `value`: plain decimal with a kept ".0" for magnitudes
// from 0.00001 to below 1e16 (and zero), otherwise "1.5e-7" / "1e+16" form. Non-finite values
// give "null".
std::string format_double(double value);

// Appends `text` as a quoted JSON string: only '"', '\\' and control characters are escaped.
void append_quoted(std::string& out, std::string_view text);

// Appends `format_double(value)` without a text of its own.
void append_double(std::string& out, double value);

// The text of one JSON value (no white space around it) that has been read as `parse` reads a
// free value: well formed, strings valid UTF-8 without lone surrogates, no number too large for a
// double, at most 127 levels deep. Reading it again cannot fail, so the functions below take it
// on trust. A view: the text it points into must outlive it. As a record field it is the lazy form
// of a nlohmann::json field: checked, but nothing is built.
struct ValueText {
  std::string_view text = "null";
};

// Checks a whole text as `parse` would; only white space may follow the value.
std::expected<ValueText, std::string> check(std::string_view text);

inline bool is_object(ValueText v) { return v.text.front() == '{'; }
inline bool is_array(ValueText v) { return v.text.front() == '['; }
inline bool is_string(ValueText v) { return v.text.front() == '"'; }
inline bool is_null(ValueText v) { return v.text.front() == 'n'; }
inline bool is_true(ValueText v) { return v.text.front() == 't'; }
inline bool is_number(ValueText v) {
  const char c = v.text.front();
  return c == '-' || (c >= '0' && c <= '9');
}

// The members of an object in text order, a repeated key each time it appears; none when the
// value is not an object. Keys come unescaped.
class Members {
 public:
  explicit Members(ValueText object);
  bool next();
  std::string_view key() const { return key_; }
  ValueText value() const { return value_; }

 private:
  const char* p_;
  const char* end_;
  std::string_view key_;
  ValueText value_;
  std::string scratch_;
};

// The elements of an array in order; none when the value is not an array.
class Elements {
 public:
  explicit Elements(ValueText array);
  bool next();
  ValueText value() const { return value_; }

 private:
  const char* p_;
  const char* end_;
  ValueText value_;
};

// The text of a string value, unescaped.
std::string string_of(ValueText string);

// A number value as the nearest 64-bit float; integers and fractions alike.
double double_of(ValueText number);

// A number written as a non-negative integer without fraction or exponent that fits 64 bits;
// none for anything else.
std::optional<std::uint64_t> unsigned_of(ValueText value);

// Appends the value as `write_compact` writes the free value `parse` would make of it: no white
// space, the members of each object in ascending byte order of their keys with a repeated key
// keeping its last value, integers that fit 64 bits as written and other numbers in
// `format_double` form, strings escaped as by `append_quoted`.
void append_value(std::string& out, ValueText value);

}  // namespace jorv::json

#include "support/json/json_impl.h"  // IWYU pragma: export
