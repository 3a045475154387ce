// The writers: string escaping, the float form and free values.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/json/json.h"

namespace jorv::json {

// Appends a text that reads back as the same double and keeps a point or an exponent, so a reader
// does not take it for an integer. Values below 1e16 and down to 0.00001 are written plainly, the
// rest in scientific form.
void append_double(std::string& out, double value) {
  // JSON has no spelling for infinity or NaN. Both must leave here, since the code below relies on
  // finite digits and an 'e'.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Whole numbers below 2^53 are the common case in replies; their shortest form is their digits
  // and ".0", which needs no digit search.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // Zero goes apart because the integer cast below would drop the sign of -0.0.
    if (value == 0.0) {
      out += std::signbit(value) ? "-0.0" : "0.0";
      return;
    }
    char digits[24];
    // Below 2^53 the cast is exact and gives at most 16 digits and a sign, so the buffer cannot
    // run out and the error code needs no look.
    const auto written =
        std::to_chars(digits, digits + sizeof digits, static_cast<long long>(value));
    out.append(digits, written.ptr);
    out += ".0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e-07", laid out again below.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* const e = static_cast<const char*>(std::memchr(p, 'e', result.ptr - p));
  // The digits without the point: p[0], then p[2] up to the 'e'.
  char digits[32];
  int length = 0;
  digits[length++] = p[0];
  // A single digit such as "5e-07" has no point: q then starts beyond e, and the loop must test
  // with < to stop at once.
  for (const char* q = p + 2; q < e; ++q) digits[length++] = *q;
  int exponent = 0;
  // from_chars accepts a leading minus but no plus, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), result.ptr, exponent);
  const int kk = exponent + 1;  // The value is 0.digits times ten to the power kk.
  // The point falls inside or after the digits: 1234.5 arrives as "1.2345e+03", so kk is 4 and the
  // digits split into "1234" and "5".
  if (kk > 0 && kk <= 16) {
    // Only whole values from 2^53 up get here, the smaller ones having returned above. 9.5e15 has
    // the digits "95" and kk 16, so 14 zeros follow.
    if (length <= kk) {
      out.append(digits, static_cast<std::size_t>(length));
      out.append(static_cast<std::size_t>(kk - length), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(kk));
      out += '.';
      out.append(digits + kk, static_cast<std::size_t>(length - kk));
    }
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 arrives as "1.5e-04": kk is -3, so three zeros stand between the point and "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    // to_chars writes a minus itself but never a plus. The exponent is not padded: 1.5e-7 gives
    // "1.5e-7" and 1e16 gives "1e+16".
    if (exponent >= 0) out += '+';
    char exp[8];
    const auto written = std::to_chars(exp, exp + sizeof exp, exponent);
    out.append(exp, written.ptr);
  }
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

// Escapes only quotes, backslashes and bytes below 0x20. Bytes from 0x80 up pass through as they
// are, so UTF-8 text is kept but not checked.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto plain = [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test against 0x20.
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c != '"' && c != '\\';
  };
  // Most texts need no escape at all: one append then.
  if (std::all_of(text.begin(), text.end(), plain)) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    return;
  }
  out += '"';
  // run marks the start of the plain bytes not yet written. They are flushed before each escape
  // and once more after the loop.
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(run, end);
  out += '"';
}

namespace detail {

void write_f64(std::string& out, double value) { append_double(out, value); }

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

void newline_indent(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// Writes a value by recursion, one call per nesting level. indent is the depth of the value
// itself, and a negative one means compact output all the way down.
void write_free(std::string& out, const nlohmann::json& value, int indent) {
  const int inner = indent < 0 ? -1 : indent + 1;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    // Signed and unsigned numbers are fetched by their own type, so values above the signed 64-bit
    // maximum keep their digits.
    case nlohmann::json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      write_f64(out, value.get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline_indent(out, inner);
        write_free(out, element, inner);
      }
      // The closing bracket goes back to the depth of the array itself, one level left of its
      // elements.
      if (indent >= 0) newline_indent(out, indent);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // The object type keeps its keys in ascending byte order.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline_indent(out, inner);
        append_quoted(out, key);
        out += indent >= 0 ? ": " : ":";
        write_free(out, member, inner);
      }
      if (indent >= 0) newline_indent(out, indent);
      out += '}';
      return;
    }
  }
}

}  // namespace detail

std::string write_compact(const nlohmann::json& value) {
  std::string out;
  // Most values written are a few hundred bytes at most; this spares growing the text step by step.
  out.reserve(256);
  detail::write_free(out, value, -1);
  return out;
}

std::string write_pretty(const nlohmann::json& value) {
  std::string out;
  // Starting at depth 0 gives two spaces per level and no newline at the end.
  detail::write_free(out, value, 0);
  return out;
}

}  // namespace jorv::json
