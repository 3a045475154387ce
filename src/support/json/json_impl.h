/*
 * Turns JSON text or an already parsed value into typed C++ values and writes them back, with the
 * code for each type picked at compile time. `read` runs one TextReader over the text and hands it
 * to `Codec<T>`, which goes on to the Codecs of nested fields and elements; `read_value` walks a
 * parsed value through the other `read` overloads. The reader's cursor, depth count and scratch
 * buffer are shared along the way, so Codecs must consume tokens strictly in text order. A
 * mismatch throws Failure, which unwinds to the entry function and becomes its error text. Writers
 * append to one string and pass an indent level down.
 */
#pragma once
// The templates behind json.h: a pull reader that fills records straight from the text, a reader
// of already parsed values and the writers. Only json.h includes this header.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace jorv::json::detail {

// A failed read. It is thrown and caught inside `read` / `read_value`, so it never leaves them.
struct Failure {
  // The largest size_t, which no offset into a real text can reach.
  static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
  std::size_t index;  // Byte offset the position is computed from, or kNoPosition.
  std::string message;
};

[[noreturn]] void fail_without_position(std::string message);

// How a value met where something else was wanted is described in "invalid type" texts.
std::string describe(const nlohmann::json& value);

// Pull reader over one whole text. Positions follow the usual convention: an error at the
// current place reports the column of the last byte consumed, an error about the next byte
// reports that byte's column.
class TextReader {
 public:
  // Borrows the text without copying it, so the bytes must outlive the reader and also any
  // ValueText read from it.
  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; gives the next byte without consuming it, or -1 at the end.
  int peek_token() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    // The cast keeps a byte such as 0xFF at 255; as a plain signed char it would become -1 and
    // look like the end of the text.
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  // Has no bounds check: call it only after a peek has shown that a byte is there.
  void bump() { ++p_; }

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_peek(std::string message) const;
  // Reads over the value met (as far as it can be described) and fails with
  // "invalid type: <found>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void eof_value() const { fail_peek("EOF while parsing a value"); }

  // Objects and lists. `first` starts true for each container.
  bool has_next_key(bool& first);
  // Leaves the closing bracket unconsumed when it returns false; the caller still has to take it,
  // through end_seq or bump.
  bool has_next_element(bool& first);
  // Reads a key after has_next_key; the view stays valid until the next call.
  std::string_view read_key();
  void parse_colon();
  void end_seq();
  void enter();
  // Not called when a read fails: the exception ends the whole read, and the reader with its count
  // is dropped.
  void leave() { ++remaining_depth_; }
  // Only white space may follow the value.
  void end();

  // Scalars, each starting at the next token.
  bool read_bool();
  void read_string(std::string& out);
  double read_f64();
  std::int64_t read_i64();
  std::uint64_t read_u64();
  void read_null();
  nlohmann::json read_any();
  // Reads a value as read_any does, building nothing; gives its text.
  ValueText check_any();
  void skip_value();

  std::string message_with_position(const Failure& failure) const;

 private:
  // `kind` tells which of the three values counts: 7 is kUnsigned in `u`, -7 is kSigned in `i`,
  // 7.5 is kFloat in `f`.
  struct Number {
    enum class Kind { kUnsigned, kSigned, kFloat } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }
  Number parse_number();
  void scan_number();
  void check_value();
  void check_number();
  void parse_ident(std::string_view rest);
  // Reads a string body after its opening quote; returns a view into the text when it holds no
  // escapes, else into `scratch_`.
  std::string_view parse_str();
  void skip_str();
  std::uint16_t decode_hex_escape();
  [[noreturn]] void number_invalid_type(const Number& number, std::string_view expected);

  const char* begin_;
  const char* p_;
  const char* end_;
  // One is taken per open container and given back by leave. With 127 levels allowed, the enter
  // that would bring this to 0 is the one that has to fail.
  int remaining_depth_ = 128;
  // Reused for each string with escapes, so a view from parse_str or read_key must be used or
  // copied before the next string is read.
  std::string scratch_;
};

// Record is declared but not defined in general, so a type without a specialisation simply gives
// false here. The specialisation must be visible before the type is first used with a Codec, since
// the answer is fixed at that point.
template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};

// Lets check_missing tell at compile time which fields may be absent.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

void write_free(std::string& out, const nlohmann::json& value, int indent);
void write_f64(std::string& out, double value);
void newline_indent(std::string& out, int indent);

// One specialisation per supported type. `read` fills `out` or throws Failure, perhaps leaving it
// half filled; `write` appends at `indent`, where a negative number means compact form and 0 or
// more is the nesting level, not a count of spaces.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static void read(TextReader& r, bool& out) { out = r.read_bool(); }
  static void read(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean())
      fail_without_position("invalid type: " + describe(v) + ", expected a boolean");
    out = v.get<bool>();
  }
  static void write(std::string& out, bool v, int) { out += v ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static void read(TextReader& r, std::string& out) { r.read_string(out); }
  static void read(const nlohmann::json& v, std::string& out) {
    if (!v.is_string())
      fail_without_position("invalid type: " + describe(v) + ", expected a string");
    out = v.get_ref<const std::string&>();
  }
  static void write(std::string& out, const std::string& v, int) { append_quoted(out, v); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static void read(TextReader& r, double& out) { out = r.read_f64(); }
  static void read(const nlohmann::json& v, double& out) {
    // Integers are accepted too: a parsed 3 is read as 3.0.
    if (!v.is_number()) fail_without_position("invalid type: " + describe(v) + ", expected f64");
    out = v.get<double>();
  }
  static void write(std::string& out, double v, int) { write_f64(out, v); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view expected = "i64";
  static void read(TextReader& r, std::int64_t& out) { out = r.read_i64(); }
  static void read(const nlohmann::json& v, std::int64_t& out) {
    // This must come before the type test, because is_number_integer is also true for unsigned
    // values: 9223372036854775808 would pass it and turn negative in the conversion.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      fail_without_position("invalid value: " + describe(v) + ", expected i64");
    }
    if (!v.is_number_integer())
      fail_without_position("invalid type: " + describe(v) + ", expected i64");
    out = v.get<std::int64_t>();
  }
  static void write(std::string& out, std::int64_t v, int) { out += std::to_string(v); }
};

template <>
struct Codec<std::uint64_t> {
  static constexpr std::string_view expected = "u64";
  static void read(TextReader& r, std::uint64_t& out) { out = r.read_u64(); }
  static void read(const nlohmann::json& v, std::uint64_t& out) {
    // Without this, -1 would pass the integer test below and come out as 18446744073709551615. A
    // value stored as signed but not negative, such as 5 built from an int, is accepted.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
      fail_without_position("invalid value: " + describe(v) + ", expected u64");
    }
    // A float is refused even when it is whole, so 5.0 does not read as 5.
    if (!v.is_number_integer())
      fail_without_position("invalid type: " + describe(v) + ", expected u64");
    out = v.get<std::uint64_t>();
  }
  static void write(std::string& out, std::uint64_t v, int) { out += std::to_string(v); }
};

template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view expected = "any valid JSON value";
  static void read(TextReader& r, nlohmann::json& out) { out = r.read_any(); }
  static void read(const nlohmann::json& v, nlohmann::json& out) { out = v; }
  static void write(std::string& out, const nlohmann::json& v, int indent) {
    write_free(out, v, indent);
  }
};

// Has no `read` from a parsed value: the result is a view into text, and a parsed value has no
// text to point into. A record with such a field therefore works with `read` but does not compile
// with `read_value`.
template <>
struct Codec<ValueText> {
  static constexpr std::string_view expected = "any valid JSON value";
  static void read(TextReader& r, ValueText& out) { out = r.check_any(); }
  // Always compact: the value is written as it reads.
  static void write(std::string& out, const ValueText& v, int) { append_value(out, v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static constexpr std::string_view expected = Codec<X>::expected;
  static void read(TextReader& r, std::optional<X>& out) {
    // No other JSON value starts with 'n', so one byte decides and read_null checks the rest. For
    // std::optional<nlohmann::json> this means that null gives no value, not a held null.
    if (r.peek_token() == 'n') {
      r.read_null();
      out.reset();
      return;
    }
    // The value is built empty inside the optional and filled in place, so errors are worded by X
    // and do not mention that the field is optional.
    Codec<X>::read(r, out.emplace());
  }
  static void read(const nlohmann::json& v, std::optional<X>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    Codec<X>::read(v, out.emplace());
  }
  static void write(std::string& out, const std::optional<X>& v, int indent) {
    if (v) {
      Codec<X>::write(out, *v, indent);
    } else {
      out += "null";
    }
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static constexpr std::string_view expected = "a sequence";
  // Appends without clearing, so `out` has to start empty. A repeated field, which would append a
  // second list, is refused by the record reader before its value is read.
  static void read(TextReader& r, std::vector<X>& out) {
    const int c = r.peek_token();
    if (c != '[') {
      // Text that stops here gets the EOF message; invalid_type needs a value to describe.
      if (c < 0) r.eof_value();
      r.invalid_type(expected);
    }
    r.enter();
    r.bump();
    bool first = true;
    while (r.has_next_element(first)) Codec<X>::read(r, out.emplace_back());
    r.leave();
    r.end_seq();
  }
  static void read(const nlohmann::json& v, std::vector<X>& out) {
    if (!v.is_array())
      fail_without_position("invalid type: " + describe(v) + ", expected a sequence");
    out.reserve(v.size());
    for (const auto& element : v) Codec<X>::read(element, out.emplace_back());
  }
  static void write(std::string& out, const std::vector<X>& v, int indent) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    // Compact stays at -1 all the way down. In pretty form a list at level 0 puts its elements at
    // level 1 and its closing bracket back at level 0.
    const int inner = indent < 0 ? -1 : indent + 1;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      if (indent >= 0) newline_indent(out, inner);
      Codec<X>::write(out, v[i], inner);
    }
    if (indent >= 0) newline_indent(out, indent);
    out += ']';
  }
};

// Handles every struct that has a Record description. The field tuple is walked with index
// sequences, since each field has its own type and so its own Codec.
template <class T>
requires IsRecord<T>
struct Codec<T> {
  using R = Record<T>;
  static constexpr std::string_view expected = R::name;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
  using Indices = std::make_index_sequence<kCount>;

  template <std::size_t I>
  using FieldType =
      std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(R::fields).member))>;

  // Compares the key with each field in turn and stops at the first match. With fields "a" and
  // "b", the key "b" gives 1 and an unknown "c" gives 2, which is kCount and means no such field.
  template <std::size_t... I>
  static std::size_t match_key([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
    std::size_t found = kCount;
    (void)((key == std::get<I>(R::fields).key ? (found = I, true) : false) || ...);
    return found;
  }

  // Turns the run-time index into a compile-time one: the fold tries each I, and the one that
  // matches reads with its own Codec and ends the search. An index of kCount would read nothing.
  template <std::size_t... I>
  static void read_field([[maybe_unused]] TextReader& r, [[maybe_unused]] T& out,
                         [[maybe_unused]] std::size_t index, std::index_sequence<I...>) {
    (void)((index == I ? (Codec<FieldType<I>>::read(r, out.*(std::get<I>(R::fields).member)), true)
                       : false) ||
           ...);
  }

  // The comma fold runs in field order and the first failure throws, so the text names the first
  // missing required field of the description, whatever the order in the input. The last slot of
  // `seen` is never looked at; it keeps the array non-empty for a record without fields.
  template <std::size_t... I>
  static void check_missing([[maybe_unused]] TextReader* r,
                            [[maybe_unused]] const std::array<bool, kCount + 1>& seen,
                            std::index_sequence<I...>) {
    (..., (!seen[I] && !IsOptional<FieldType<I>>::value ? missing(r, std::get<I>(R::fields).key)
                                                        : void()));
  }

  // `r` is null when reading a parsed value. TextReader::fail does not return, so the second call
  // is reached only in that case.
  static void missing(TextReader* r, std::string_view key) {
    std::string message = "missing field `" + std::string(key) + "`";
    if (r) r->fail(std::move(message));
    fail_without_position(std::move(message));
  }

  template <std::size_t... I>
  static void read_positional([[maybe_unused]] TextReader& r, [[maybe_unused]] T& out,
                              std::index_sequence<I...>) {
    // Shared by all fields, so that a comma is expected before each element but the first.
    [[maybe_unused]] bool first = true;
    (...,
     (r.has_next_element(first) ? Codec<FieldType<I>>::read(r, out.*(std::get<I>(R::fields).member))
                                : too_short(r, I)));
  }

  static void too_short(TextReader& r, std::size_t n) {
    r.bump();  // The closing bracket belongs to the failed record.
    r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(R::positional));
  }

  static void read(TextReader& r, T& out) {
    const int c = r.peek_token();
    if (c == '{') {
      r.enter();
      r.bump();
      std::array<bool, kCount + 1> seen{};
      bool first = true;
      while (r.has_next_key(first)) {
        const std::string_view key = r.read_key();
        // The key is turned into an index before the value is read, because reading the value may
        // overwrite the buffer the key points into.
        const std::size_t index = match_key(key, Indices{});
        // Repeats are tracked for known fields only; an unknown key may appear any number of
        // times.
        if (index < kCount && seen[index]) {
          std::string message = "duplicate field `" + std::string(key) + "`";
          // Moves past white space so that it counts as consumed in the reported position:
          // `{"a":1,"a" :2}` fails at column 11, not 10.
          r.peek_token();
          r.fail(std::move(message));
        }
        r.parse_colon();
        if (index == kCount) {
          r.skip_value();
        } else {
          read_field(r, out, index, Indices{});
          seen[index] = true;
        }
      }
      // Takes the closing brace before the missing-field check, so the failure is placed on that
      // brace: `{}` reports column 2.
      r.bump();
      r.leave();
      check_missing(&r, seen, Indices{});
    } else if (c == '[') {
      r.enter();
      r.bump();
      read_positional(r, out, Indices{});
      r.leave();
      // The fields have taken their elements, so this is where a list with too many of them fails.
      r.end_seq();
    } else if (c < 0) {
      r.eof_value();
    } else {
      r.invalid_type(R::name);
    }
  }

  template <std::size_t... I>
  static void read_value_field([[maybe_unused]] const nlohmann::json& v, [[maybe_unused]] T& out,
                               [[maybe_unused]] std::size_t index, std::index_sequence<I...>) {
    (void)((index == I ? (Codec<FieldType<I>>::read(v, out.*(std::get<I>(R::fields).member)), true)
                       : false) ||
           ...);
  }

  template <std::size_t... I>
  static void read_value_positional([[maybe_unused]] const nlohmann::json& v,
                                    [[maybe_unused]] T& out, std::index_sequence<I...>) {
    (..., (I < v.size() ? Codec<FieldType<I>>::read(v[I], out.*(std::get<I>(R::fields).member))
                        : fail_without_position("invalid length " + std::to_string(I) +
                                                ", expected " + std::string(R::positional))));
  }

  // Needs no duplicate check, as a parsed object holds each key once. Members come in the object's
  // own key order, so with several bad values the failure names the first in that order, not in
  // field order.
  static void read(const nlohmann::json& v, T& out) {
    if (v.is_object()) {
      std::array<bool, kCount + 1> seen{};
      for (const auto& [key, value] : v.items()) {
        const std::size_t index = match_key(key, Indices{});
        // Unknown keys are ignored, as in the text reader.
        if (index == kCount) continue;
        read_value_field(value, out, index, Indices{});
        seen[index] = true;
      }
      check_missing(nullptr, seen, Indices{});
    } else if (v.is_array()) {
      read_value_positional(v, out, Indices{});
      // Checked after the fields are read, so a bad value among the first kCount elements is
      // reported ahead of the excess length.
      if (v.size() > kCount) {
        fail_without_position("invalid length " + std::to_string(v.size()) +
                              ", expected fewer elements in array");
      }
    } else {
      fail_without_position("invalid type: " + describe(v) + ", expected " + std::string(R::name));
    }
  }

  // Each field writes its own leading comma, line break, key and value. A single bool field `a`
  // gives `{"a":true}` in compact form; the pretty form adds the line breaks and a space after the
  // colon.
  template <std::size_t... I>
  static void write_fields(std::string& out, const T& v, int indent, std::index_sequence<I...>) {
    const int inner = indent < 0 ? -1 : indent + 1;
    (..., (out += (I == 0 ? "" : ","), indent >= 0 ? newline_indent(out, inner) : void(),
           append_quoted(out, std::get<I>(R::fields).key), out += (indent >= 0 ? ": " : ":"),
           Codec<FieldType<I>>::write(out, v.*(std::get<I>(R::fields).member), inner)));
  }

  static void write(std::string& out, const T& v, int indent) {
    // Settled apart so that the pretty form of a record without fields has no line break between
    // its brackets.
    if constexpr (kCount == 0) {
      out += "{}";
    } else {
      out += '{';
      write_fields(out, v, indent, Indices{});
      if (indent >= 0) newline_indent(out, indent);
      out += '}';
    }
  }
};

}  // namespace jorv::json::detail

namespace jorv::json {

template <class T>
std::expected<T, std::string> read(std::string_view text) {
  // Stands outside the try block because the handler needs it to turn the byte offset into a line
  // and column.
  detail::TextReader reader(text);
  try {
    T out{};
    detail::Codec<T>::read(reader, out);
    // Without this, text after a complete value, as in `{} x`, would be accepted unnoticed.
    reader.end();
    return out;
  } catch (const detail::Failure& failure) {
    return std::unexpected(reader.message_with_position(failure));
  }
}

// Nothing but Failure is caught, here and in `read`; an exception such as std::bad_alloc passes
// through to the caller.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value) {
  try {
    T out{};
    detail::Codec<T>::read(value, out);
    return out;
  } catch (const detail::Failure& failure) {
    return std::unexpected(failure.message);
  }
}

template <class T>
std::string write_compact(const T& value) {
  std::string out;
  // The negative level is handed down unchanged, which keeps every nested value on the same line.
  detail::Codec<T>::write(out, value, -1);
  return out;
}

template <class T>
std::string write_pretty(const T& value) {
  std::string out;
  // Level 0 puts the outermost closing bracket at the left edge; nested levels count up from
  // there.
  detail::Codec<T>::write(out, value, 0);
  return out;
}

}  // namespace jorv::json
