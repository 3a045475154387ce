// The pull reader: syntax, strings, numbers, free values and the failure texts with positions.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "support/json/json.h"

namespace jorv::json::detail {
namespace {

// Only the plus sign goes: a text such as "1e+20" becomes "1e20", while "1e-7" or "0.5" passes
// unchanged.
std::string display_float(double value) {
  // Names a float the way the failure texts show it: shortest digits, exponent without "+".
  std::string text = format_double(value);
  if (const auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
  return text;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // The C1 control characters U+0080 to U+009F are not printable either.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      const auto cp = static_cast<unsigned char>(text[++i]);
      out += "\\u{";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
      out += '}';
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  append_debug_quoted(out, text);
  return out;
}

// Takes an int so that the -1 which peek_token gives at the end of input can be tested directly
// and counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that a string body holds as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainByte = [] {
  // Bytes from 0x80 up stay false, which stops the scanning loops there so that the UTF-8 check
  // sees them. 0x7f is allowed, since JSON forbids only control characters below 0x20.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

// For failures that have no place in the text. message_with_position recognises kNoPosition and
// returns the message without a line and column.
void fail_without_position(std::string message) {
  throw Failure{Failure::kNoPosition, std::move(message)};
}

// Gives the "found" half of a type mismatch for a value that is already built. The wording matches
// what invalid_type and number_invalid_type produce while reading text, so both ways of reading
// report a mismatch alike.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + display_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "map";
}

// The position is the reader's current index, so a caller that has already consumed the offending
// byte blames that byte.
void TextReader::fail(std::string message) const { throw Failure{index(), std::move(message)}; }

// For a byte that was looked at but not consumed: adding one gives the same position as if it had
// been read. At the end of input there is no such byte, so the index stays.
void TextReader::fail_peek(std::string message) const {
  throw Failure{p_ < end_ ? index() + 1 : index(), std::move(message)};
}

std::string TextReader::message_with_position(const Failure& failure) const {
  if (failure.index == Failure::kNoPosition) return failure.message;
  std::size_t line = 1;
  std::size_t line_start = 0;
  // The limit keeps the search inside the text even if the index lies beyond its end.
  const std::size_t end = std::min(failure.index, static_cast<std::size_t>(end_ - begin_));
  for (const char* q = begin_; q < begin_ + end;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(begin_ + end - q));
    if (!nl) break;
    ++line;
    q = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(q - begin_);
  }
  return failure.message + " at line " + std::to_string(line) + " column " +
         std::to_string(end - line_start);
}

// Call before consuming the opening bracket, and pair with leave once the container is done. The
// failure comes when the count reaches zero, so a remaining depth of 3 admits two nested
// containers and refuses the third. quick_check applies the same bound.
void TextReader::enter() {
  if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

// To be called after the outermost value: whatever token still follows it is a failure.
void TextReader::end() {
  if (peek_token() >= 0) fail_peek("trailing characters");
}

// Moves to the next member and leaves the reader on the key's opening quote, which read_key then
// consumes. On false the closing brace is still unread and the caller must bump over it. The
// caller owns `first`, starts it as true and passes the same variable each time; it decides
// whether a comma is required.
bool TextReader::has_next_key(bool& first) {
  const int c = peek_token();
  if (c < 0) fail_peek("EOF while parsing an object");
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') fail_peek("key must be a string");
    return true;
  }
  if (c != ',') fail_peek("expected `,` or `}`");
  bump();
  const int next = peek_token();
  // A comma has been consumed here, so a closing brace is now a trailing comma rather than the end
  // of the object.
  if (next == '"') return true;
  if (next == '}') fail_peek("trailing comma");
  if (next < 0) eof_value();
  fail_peek("key must be a string");
}

// The list counterpart of has_next_key. On false the closing bracket is left for end_seq; on true
// the reader stands before the element, whose first byte is not checked here, so a bad one is
// reported by whichever method reads the element.
bool TextReader::has_next_element(bool& first) {
  const int c = peek_token();
  if (c < 0) fail_peek("EOF while parsing a list");
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_peek("expected `,` or `]`");
  bump();
  const int next = peek_token();
  if (next == ']') fail_peek("trailing comma");
  if (next < 0) eof_value();
  return true;
}

// The view has the lifetime described at parse_str: a key with escapes lives in the shared scratch
// buffer, so copy it before reading a value if it is still needed.
std::string_view TextReader::read_key() {
  bump();  // The opening quote, seen by has_next_key.
  return parse_str();
}

void TextReader::parse_colon() {
  const int c = peek_token();
  if (c == ':') {
    bump();
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

// Consumes the closing bracket. After a loop that ran until has_next_element returned false, the
// first branch is the one taken. The others serve a caller that stops asking earlier: "[1,2]" left
// after the 1 fails with "trailing characters", and "[1,]" with "trailing comma".
void TextReader::end_seq() {
  const int c = peek_token();
  if (c == ']') {
    bump();
    return;
  }
  if (c == ',') {
    bump();
    if (peek_token() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

// Matches the rest of a literal whose first letter the caller has already consumed. A wrong byte
// is consumed before the failure, so the position points at it. What follows the literal is not
// looked at: in "nullx" the x is left for the next step to refuse.
void TextReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (p_ == end_) fail("EOF while parsing a value");
    const char c = *p_++;
    if (c != expected) fail("expected ident");
  }
}

void TextReader::read_null() {
  bump();
  parse_ident("ull");
}

bool TextReader::read_bool() {
  const int c = peek_token();
  if (c == 't') {
    bump();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    bump();
    parse_ident("alse");
    return false;
  }
  if (c < 0) eof_value();
  // Throws on each of its paths, so no return value is needed after it; the other typed readers
  // rely on this too.
  invalid_type("a boolean");
}

void TextReader::read_string(std::string& out) {
  const int c = peek_token();
  if (c != '"') {
    if (c < 0) eof_value();
    invalid_type("a string");
  }
  bump();
  // The assignment copies the characters, so `out` stays valid when the scratch buffer is reused.
  out = parse_str();
}

std::uint16_t TextReader::decode_hex_escape() {
  if (end_ - p_ < 4) {
    // With fewer than four bytes left the text ends inside the escape, whatever those bytes are.
    // Moving to the end first puts the failure position there.
    p_ = end_;
    fail("EOF while parsing a string");
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      fail("invalid escape");
    }
    n = static_cast<std::uint16_t>(n * 16 + digit);
  }
  return n;
}

namespace {

// The code point must be at most 0x10FFFF and no surrogate; nothing here checks it, but parse_str
// refuses or joins surrogates before calling. For example 0x20AC falls in the three-byte range and
// becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at `p`, or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n;
  std::uint32_t min;
  // Leads 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only code points
  // past 0x10FFFF, so they are refused at once. The caller must make sure that at least one byte
  // is there.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms or surrogates: E0 80 80 decodes to 0,
  // below the minimum 0x800, and ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Reads a string body after its opening quote and consumes the closing one. Without escapes the
// result is a view into the input and nothing is copied. With escapes it is a view of scratch_,
// which the next call clears, so a caller must copy it before reading another string.
std::string_view TextReader::parse_str() {
  const char* start = p_;
  bool escaped = false;
  bool bad_utf8 = false;
  scratch_.clear();
  for (;;) {
    // Plain bytes run until a quote, a backslash, a control character or a non-ASCII byte.
    const char* run = p_;
    while (p_ < end_ && kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_),
                                        reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        // Bad UTF-8 is only noted here and reported at the closing quote. A control character, a
        // bad escape or the end of input found later in the same string therefore fails first,
        // with its own message.
        bad_utf8 = true;
        ++p_;
      } else {
        p_ += n;
      }
      // The run includes the character just passed, since p_ has moved on while `run` has not.
      if (escaped) scratch_.append(run, p_);
      continue;
    }
    if (escaped) scratch_.append(run, p_);
    if (c == '"') {
      ++p_;
      if (bad_utf8) fail("invalid unicode code point");
      // p_ is already past the closing quote, hence the minus one.
      if (!escaped) return {start, static_cast<std::size_t>(p_ - 1 - start)};
      return scratch_;
    }
    if (c < 0x20) {
      ++p_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A backslash: from here on the text is copied.
    if (!escaped) {
      escaped = true;
      // Copies everything before the first backslash, including earlier runs that were not
      // appended because `escaped` was still false. Later runs are appended as they are met.
      scratch_.assign(start, p_);
    }
    ++p_;
    if (p_ == end_) fail("EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        std::uint32_t cp = decode_hex_escape();
        // A low surrogate cannot come first; one that properly follows a high surrogate is
        // consumed below and never reaches this test.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ == end_) fail("EOF while parsing a string");
          if (*p_++ != '\\') fail("unexpected end of hex escape");
          if (p_ == end_) fail("EOF while parsing a string");
          if (*p_++ != 'u') fail("unexpected end of hex escape");
          const std::uint32_t low = decode_hex_escape();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

// Checks the number grammar from the current byte and leaves the reader after the number.
void TextReader::scan_number() {
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_) fail("EOF while parsing a value");
  const char first = *p_++;
  if (first == '0') {
    // JSON allows no leading zeros: "01" fails on the 1, while "0", "0.5" and "0e1" go on.
    if (p_ < end_ && is_digit(*p_)) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    fail("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) fail_peek("EOF while parsing a value");
    if (!is_digit(*p_)) fail_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail("EOF while parsing a value");
    // The digit is consumed even when it is wrong, so fail, not fail_peek, gives the position of
    // that byte.
    if (!is_digit(*p_++)) fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
}

// Picks the narrowest meaning of a literal: unsigned for a non-negative integer that fits 64 bits,
// signed for a negative one that fits, and a double for the rest. 18446744073709551615 is
// unsigned, and one more makes it a float.
TextReader::Number TextReader::parse_number() {
  const char* start = p_;
  scan_number();
  const bool negative = *start == '-';
  const char* digits = negative ? start + 1 : start;
  bool integer = true;
  for (const char* q = digits; q < p_; ++q) {
    // The grammar is already checked, so a byte other than a digit after the sign must belong to a
    // fraction or an exponent.
    if (!is_digit(*q)) {
      integer = false;
      break;
    }
  }
  if (integer) {
    std::uint64_t u = 0;
    const auto [ptr, ec] = std::from_chars(digits, p_, u);
    if (ec == std::errc{} && ptr == p_) {
      if (!negative) return {Number::Kind::kUnsigned, u, 0, 0};
      if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // Negating in unsigned arithmetic avoids signed overflow at the lowest value: for
        // -9223372036854775808, u is 2^63 and so is 0 - u, which converts to INT64_MIN.
        return {Number::Kind::kSigned, 0, static_cast<std::int64_t>(0 - u), 0};
      }
      // "-0" and integers below the signed range are floats.
    }
  }
  double f = 0;
  const auto [ptr, ec] = std::from_chars(start, p_, f);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as well; only overflow is a failure.
    const std::string copy(start, p_);
    // strtod needs a terminated string, which the input does not promise, hence the copy. It
    // yields zero or a tiny value for an underflow such as 1e-400, and infinity for 1e400.
    f = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(f)) fail("number out of range");
  } else if (ec != std::errc{}) {
    fail("invalid number");
  }
  return {Number::Kind::kFloat, 0, 0, f};
}

// Call it after the literal has been consumed, because fail takes the position from the reader. It
// does not return.
void TextReader::number_invalid_type(const Number& number, std::string_view expected) {
  std::string found;
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      found = "integer `" + std::to_string(number.u) + "`";
      break;
    case Number::Kind::kSigned:
      found = "integer `" + std::to_string(number.i) + "`";
      break;
    case Number::Kind::kFloat:
      found = "floating point `" + display_float(number.f) + "`";
      break;
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Reports a value of the wrong kind by reading it first. The message can then quote a scalar, the
// position lies after it, and a syntax failure inside it takes precedence over the type mismatch.
// Lists and objects are named without being read, so the position is before their bracket. The
// function does not return.
void TextReader::invalid_type(std::string_view expected) {
  const int c = peek_token();
  std::string found;
  switch (c) {
    case 'n':
      bump();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      bump();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      bump();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      bump();
      found = describe_string(parse_str());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) number_invalid_type(parse_number(), expected);
      fail_peek("expected value");
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Accepts integers as well as floats. Integers beyond 2^53 in magnitude may be rounded by the
// conversion.
double TextReader::read_f64() {
  const int c = peek_token();
  if (c != '-' && !is_digit(c)) {
    if (c < 0) eof_value();
    invalid_type("f64");
  }
  const Number n = parse_number();
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return static_cast<double>(n.u);
    case Number::Kind::kSigned:
      return static_cast<double>(n.i);
    case Number::Kind::kFloat:
      break;
  }
  return n.f;
}

// Accepts integer literals in range and nothing that parse_number made a float, so "1.0" and "-0"
// are type mismatches. A larger unsigned integer, such as 9223372036854775808, has the right type
// but a wrong value and gets the other message.
std::int64_t TextReader::read_i64() {
  const int c = peek_token();
  if (c != '-' && !is_digit(c)) {
    if (c < 0) eof_value();
    invalid_type("i64");
  }
  const Number n = parse_number();
  if (n.kind == Number::Kind::kSigned) return n.i;
  if (n.kind == Number::Kind::kUnsigned && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(n.u);
  }
  if (n.kind == Number::Kind::kUnsigned) {
    fail("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
  }
  number_invalid_type(n, "i64");
}

std::uint64_t TextReader::read_u64() {
  const int c = peek_token();
  if (c != '-' && !is_digit(c)) {
    if (c < 0) eof_value();
    invalid_type("u64");
  }
  const Number n = parse_number();
  if (n.kind == Number::Kind::kUnsigned) return n.u;
  // parse_number gives kSigned only to integers below zero, so there is no signed value to convert
  // here.
  if (n.kind == Number::Kind::kSigned) {
    fail("invalid value: integer `" + std::to_string(n.i) + "`, expected u64");
  }
  number_invalid_type(n, "u64");
}

// Builds a free value of whatever kind comes next, recursing for containers within the limit that
// enter keeps. check_value, and quick_check on its fast path, must accept the same texts, so a
// change of syntax here has to be made there too.
nlohmann::json TextReader::read_any() {
  const int c = peek_token();
  switch (c) {
    case -1:
      eof_value();
    case 'n':
      read_null();
      return nullptr;
    case 't':
    case 'f':
      return read_bool();
    case '"':
      bump();
      return std::string(parse_str());
    case '[': {
      enter();
      bump();
      nlohmann::json list = nlohmann::json::array();
      auto& elements = list.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      while (has_next_element(first)) elements.push_back(read_any());
      // Gives the level back before end_seq. The loop ended on the closing bracket, so end_seq
      // only has to consume it.
      leave();
      end_seq();
      return list;
    }
    case '{': {
      enter();
      bump();
      nlohmann::json object = nlohmann::json::object();
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      while (has_next_key(first)) {
        // The copy is needed: a key with escapes lies in scratch_, and reading the value may
        // overwrite that buffer.
        std::string key(read_key());
        parse_colon();
        // A repeated key keeps its last value.
        members.insert_or_assign(std::move(key), read_any());
      }
      // has_next_key left the closing brace unread.
      bump();
      leave();
      return object;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    const Number n = parse_number();
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        return n.u;
      case Number::Kind::kSigned:
        return n.i;
      case Number::Kind::kFloat:
        return n.f;
    }
  }
  fail_peek("expected value");
}

namespace {

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of four hex digits at `p`, or -1.
int hex4(const unsigned char* p, const unsigned char* end) {
  // Too few bytes and a bad digit both give -1, which no four hex digits can produce, so callers
  // test one value for failure.
  if (end - p < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    if (!is_hex(c)) return -1;
    // is_hex has already passed, so a byte above '9' is a letter. Setting bit 0x20 makes it lower
    // case: 'B' becomes 'b' and gives 11.
    value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// A string body after its opening quote; the place after the closing quote, or null.
const unsigned char* quick_string(const unsigned char* p, const unsigned char* end) {
  // Follows the same rules as parse_str but neither decodes nor explains: null sends check_any to
  // the slower reader, which finds the message and position.
  while (p < end) {
    const unsigned char c = *p;
    if (kPlainByte[c]) {
      ++p;
    } else if (c == '"') {
      return p + 1;
    } else if (c == '\\') {
      if (++p == end) return nullptr;
      const unsigned char e = *p++;
      if (e == 'u') {
        const int unit = hex4(p, end);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
        p += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
          // A result of -1 is below 0xDC00 as well, so the next test also catches bad or missing
          // digits.
          const int low = hex4(p + 2, end);
          if (low < 0xDC00 || low > 0xDFFF) return nullptr;
          // Steps over the backslash, the u and the four digits of the second half.
          p += 6;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return nullptr;
      }
    } else if (c >= 0x80) {
      const std::size_t n = utf8_length(p, end);
      if (n == 0) return nullptr;
      p += n;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

// A number literal; the place after it, or null, also when it might be too large for a double.
const unsigned char* quick_number(const unsigned char* p, const unsigned char* end) {
  if (p < end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;
  const unsigned char* digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  // The number of digits before the point bounds the size of the value: with n of them it is below
  // 10^n.
  const long whole = p - digits;
  if (p < end && *p == '.') {
    if (++p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p)) ++p;
  }
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p)) {
      // The limit stops the sum from overflowing on a very long exponent. Cutting it short is
      // harmless to the test below: a positive one is still far above 300, and a negative one only
      // makes the bound larger.
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (negative) exponent = -exponent;
  }
  // Below 10^300 whatever its digits: no overflow to look for.
  if (whole + exponent > 300) return nullptr;
  // Catches a leading zero such as "01", where only the zero was consumed above.
  if (p < end && is_digit(*p)) return nullptr;
  return p;
}

bool quick_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Checks one value as read_any would, in one loop without building anything, for the common
// case: the place after the value, or null when it fails or when the answer needs the number
// conversion. `levels` is the nesting that read_any still allows.
const unsigned char* quick_check(const unsigned char* p, const unsigned char* end, int levels) {
  // Indexed by depth, starting at 1; slot 0 stays unused because depth 0 means that no container
  // is open.
  std::array<bool, 128> object{};  // per open container: an object rather than a list
  int depth = 0;
  const auto space = [&] {
    while (p < end && quick_space(*p)) ++p;
  };
  // Reads a member's key and colon and leaves p before the value. On failure p may be null, so the
  // caller must return at once.
  const auto key = [&] {
    space();
    if (p == end || *p != '"') return false;
    p = quick_string(p + 1, end);
    if (!p) return false;
    space();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  for (;;) {
    // A value.
    space();
    if (p == end) return nullptr;
    switch (*p) {
      case '{':
      case '[': {
        // The first bound matches enter, which fails when the remaining depth reaches zero. The
        // second protects the fixed array; deeper texts that are still allowed go to the slower
        // reader.
        if (++depth >= levels || depth >= static_cast<int>(object.size())) return nullptr;
        const bool is_object = *p == '{';
        object[depth] = is_object;
        ++p;
        space();
        // Only an empty container may close here. A closing bracket after a comma reaches the
        // value switch or the key check instead and is refused, so trailing commas do not pass.
        if (p < end && *p == (is_object ? '}' : ']')) {
          ++p;
          --depth;
          break;
        }
        if (is_object && !key()) return nullptr;
        // Goes back for the first element or the first member's value, while the break above
        // treats an empty container as a finished value.
        continue;
      }
      case '"':
        p = quick_string(p + 1, end);
        break;
      case 't':
        if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return nullptr;
        p += 4;
        break;
      case 'f':
        if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return nullptr;
        p += 5;
        break;
      case 'n':
        if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return nullptr;
        p += 4;
        break;
      default:
        p = quick_number(p, end);
    }
    if (!p) return nullptr;
    // After a value: close what ends here, then the next element or member.
    for (;;) {
      // The outermost value is complete. Whatever follows it is left to the caller, as with
      // read_any.
      if (depth == 0) return p;
      space();
      if (p == end) return nullptr;
      if (*p == ',') {
        ++p;
        if (object[depth] && !key()) return nullptr;
        break;
      }
      if (*p != (object[depth] ? '}' : ']')) return nullptr;
      ++p;
      --depth;
    }
  }
}

}  // namespace

// Checks the next value and returns its text as a view into the input, so the input must outlive
// the result. Both ways leave the reader directly after the value.
ValueText TextReader::check_any() {
  peek_token();
  // Taken after peek_token so that the text begins with the value itself: append_value and others
  // choose by its first byte.
  const char* start = p_;
  const auto* quick = quick_check(reinterpret_cast<const unsigned char*>(p_),
                                  reinterpret_cast<const unsigned char*>(end_), remaining_depth_);
  if (quick) {
    p_ = reinterpret_cast<const char*>(quick);
  } else {
    // The step-by-step reader decides what the quick one left open, with the usual failure text.
    check_value();
  }
  return ValueText{{start, static_cast<std::size_t>(p_ - start)}};
}

// The same steps and failures as read_any.
void TextReader::check_value() {
  const int c = peek_token();
  switch (c) {
    case -1:
      eof_value();
    case 'n':
      read_null();
      return;
    case 't':
    case 'f':
      read_bool();
      return;
    case '"':
      bump();
      parse_str();
      return;
    case '[': {
      enter();
      bump();
      bool first = true;
      while (has_next_element(first)) check_value();
      leave();
      end_seq();
      return;
    }
    case '{': {
      enter();
      bump();
      bool first = true;
      while (has_next_key(first)) {
        read_key();
        parse_colon();
        check_value();
      }
      bump();
      leave();
      return;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) return check_number();
  fail_peek("expected value");
}

// Leaves the reader after the number, as parse_number does, but avoids the conversion when the
// length already shows that the value cannot overflow.
void TextReader::check_number() {
  const char* start = p_;
  scan_number();
  // Without an exponent, a literal this short stays below 1e300: only a longer one or one with
  // an exponent can be too large for a double, and only those are converted to find out.
  if (p_ - start <= 300 &&
      std::find_if(start, p_, [](char c) { return c == 'e' || c == 'E'; }) == p_)
    return;
  // parse_number scans from the current byte, so the reader has to go back to the start of the
  // literal.
  p_ = start;
  parse_number();
}

// Reads over a string body after its opening quote. Like any ignored value it is checked for
// its syntax only: escapes need not make valid characters.
void TextReader::skip_str() {
  for (;;) {
    // Bytes of 0x80 and above pass without a UTF-8 check, unlike in parse_str.
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    if (p_ == end_) fail("EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    ++p_;
    if (p_ == end_) fail("EOF while parsing a string");
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        // Checks the four digits and drops the unit, so a lone surrogate is accepted here.
        decode_hex_escape();
        break;
      default:
        fail("invalid escape");
    }
  }
}

// Checks the syntax of one value and drops it. Numbers are scanned but not converted, so 1e999
// passes here while read_any refuses it. The depth limit is not applied either: nesting grows the
// vector, not the call stack.
void TextReader::skip_value() {
  // Iterative, so that deep nesting in an ignored value cannot exhaust the stack.
  std::vector<char> frames;
  for (;;) {
    const int c = peek_token();
    // True once a value is complete, so that a comma may follow; false right after an opening
    // bracket, where only a first item or the closing bracket fits.
    bool accept_comma = true;
    switch (c) {
      case -1:
        eof_value();
      case 'n':
        read_null();
        break;
      case 't':
      case 'f':
        read_bool();
        break;
      case '"':
        bump();
        skip_str();
        break;
      case '[':
      case '{':
        bump();
        frames.push_back(static_cast<char>(c));
        accept_comma = false;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          scan_number();
          break;
        }
        fail_peek("expected value");
    }
    // Close every container that ends here, then stop before the next value.
    for (;;) {
      if (frames.empty()) return;
      const bool list = frames.back() == '[';
      const int next = peek_token();
      // In "[,1]" the comma is not accepted, so the loop ends without consuming it and the next
      // round fails with "expected value".
      if (next == ',' && accept_comma) {
        bump();
        break;
      }
      if (next == (list ? ']' : '}')) {
        bump();
        frames.pop_back();
        // The container just closed is itself a finished value of the one around it.
        accept_comma = true;
        continue;
      }
      if (next < 0) fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object the key and colon come before each value, both after the opening brace and
    // after a comma. The frames cannot be empty here, since the loop above returns in that case.
    if (frames.back() == '{') {
      const int key = peek_token();
      if (key < 0) fail_peek("EOF while parsing an object");
      if (key != '"') fail_peek("key must be a string");
      bump();
      skip_str();
      parse_colon();
    }
  }
}

}  // namespace jorv::json::detail

namespace jorv::json {

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  return read<nlohmann::json>(text);
}

}  // namespace jorv::json
