// Reading and writing checked value texts. The text has been read once already, so these walk it
// without checking it again.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/json/json.h"

namespace jorv::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A number literal with a fraction or an exponent.
bool has_fraction_or_exponent(std::string_view literal) {
  for (const char c : literal) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// How the skipping loops see a byte.
enum ByteClass : unsigned char { kOther, kQuote, kBackslash, kOpen, kClose, kEnd };

constexpr auto kByteClass = [] {
  std::array<ByteClass, 256> classes{};
  classes['"'] = kQuote;
  classes['\\'] = kBackslash;
  classes['['] = classes['{'] = kOpen;
  classes[']'] = classes['}'] = kClose;
  return classes;
}();

// Bytes that end a number or a literal.
constexpr auto kEndsLiteral = [] {
  std::array<bool, 256> ends{};
  for (const unsigned char c : {',', ']', '}', ' ', '\n', '\t', '\r'}) ends[c] = true;
  return ends;
}();

ByteClass class_of(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// `p` is at an opening quote; gives the place after the closing one.
const char* skip_string(const char* p) {
  for (++p;; ++p) {
    while (class_of(*p) != kQuote && class_of(*p) != kBackslash) ++p;
    if (*p == '"') return p + 1;
    ++p;  // the escaped byte
  }
}

const char* skip_value(const char* p, const char* end) {
  switch (class_of(*p)) {
    case kQuote:
      return skip_string(p);
    case kOpen: {
      int depth = 1;
      ++p;
      while (depth > 0) {
        switch (class_of(*p)) {
          case kQuote:
            p = skip_string(p);
            continue;
          case kOpen:
            ++depth;
            break;
          case kClose:
            --depth;
            break;
          default:
            break;
        }
        ++p;
      }
      return p;
    }
    default:
      while (p < end && !kEndsLiteral[static_cast<unsigned char>(*p)]) ++p;
      return p;
  }
}

// A string body without escapes is its own text; one with escapes is read by the strict reader,
// which cannot fail on it now.
std::string_view unescape(std::string_view quoted, std::string& scratch) {
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (body.find('\\') == std::string_view::npos) return body;
  detail::TextReader reader(quoted);
  reader.read_string(scratch);
  return scratch;
}

// An integer literal that the free-value reader keeps as an integer: no fraction or exponent,
// and within 64 bits (unsigned, or signed when negative; "-0" is a float).
bool is_integer_literal(std::string_view literal) {
  const bool negative = literal.front() == '-';
  const std::string_view digits = negative ? literal.substr(1) : literal;
  if (has_fraction_or_exponent(digits)) return false;
  if (negative && digits == "0") return false;
  if (digits.size() < 19) return true;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{}) return false;
  return !negative || value <= static_cast<std::uint64_t>(INT64_MAX) + 1;
}

void append_object(std::string& out, ValueText object) {
  struct Member {
    std::string key;
    ValueText value;
  };
  std::vector<Member> members;
  for (Members m(object); m.next();) members.push_back({std::string(m.key()), m.value()});
  // Sorted by key, keeping text order among equal keys, so that the last of them wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (!first) out += ',';
    first = false;
    append_quoted(out, members[i].key);
    out += ':';
    append_value(out, members[i].value);
  }
  out += '}';
}

}  // namespace

std::expected<ValueText, std::string> check(std::string_view text) { return read<ValueText>(text); }

Members::Members(ValueText object)
    : p_(object.text.data() + 1), end_(object.text.data() + object.text.size()) {
  if (!is_object(object)) p_ = end_;
}

bool Members::next() {
  p_ = skip_space(p_, end_);
  if (p_ >= end_ || *p_ == '}') {
    p_ = end_;
    return false;
  }
  if (*p_ == ',') p_ = skip_space(p_ + 1, end_);
  const char* key_end = skip_string(p_);
  key_ = unescape({p_, static_cast<std::size_t>(key_end - p_)}, scratch_);
  p_ = skip_space(skip_space(key_end, end_) + 1, end_);  // over the colon
  const char* value_end = skip_value(p_, end_);
  value_ = ValueText{{p_, static_cast<std::size_t>(value_end - p_)}};
  p_ = value_end;
  return true;
}

Elements::Elements(ValueText array)
    : p_(array.text.data() + 1), end_(array.text.data() + array.text.size()) {
  if (!is_array(array)) p_ = end_;
}

bool Elements::next() {
  p_ = skip_space(p_, end_);
  if (p_ >= end_ || *p_ == ']') {
    p_ = end_;
    return false;
  }
  if (*p_ == ',') p_ = skip_space(p_ + 1, end_);
  const char* value_end = skip_value(p_, end_);
  value_ = ValueText{{p_, static_cast<std::size_t>(value_end - p_)}};
  p_ = value_end;
  return true;
}

std::string string_of(ValueText string) {
  std::string scratch;
  const std::string_view text = unescape(string.text, scratch);
  return text.data() == scratch.data() ? std::move(scratch) : std::string(text);
}

double double_of(ValueText number) {
  const std::string_view literal = number.text;
  // Short integers are exact as doubles and need no decimal conversion.
  const bool negative = literal.front() == '-';
  const std::string_view digits = negative ? literal.substr(1) : literal;
  if (digits.size() <= 15 && !has_fraction_or_exponent(digits)) {
    std::int64_t value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    const double d = static_cast<double>(value);
    return negative ? -d : d;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Only an underflow is left after the check; strtod gives its nearest value.
    return std::strtod(std::string(literal).c_str(), nullptr);
  }
  return value;
}

std::optional<std::uint64_t> unsigned_of(ValueText value) {
  if (!is_number(value) || value.text.front() == '-' || !is_integer_literal(value.text))
    return std::nullopt;
  std::uint64_t out = 0;
  std::from_chars(value.text.data(), value.text.data() + value.text.size(), out);
  return out;
}

void append_value(std::string& out, ValueText value) {
  switch (value.text.front()) {
    case '{':
      return append_object(out, value);
    case '[': {
      out += '[';
      bool first = true;
      for (Elements e(value); e.next();) {
        if (!first) out += ',';
        first = false;
        append_value(out, e.value());
      }
      out += ']';
      return;
    }
    case '"': {
      // Without escapes the text is already in the written form: it holds no control character,
      // quote or backslash of its own.
      if (value.text.find('\\') == std::string_view::npos) {
        out += value.text;
        return;
      }
      std::string scratch;
      append_quoted(out, unescape(value.text, scratch));
      return;
    }
    case 'n':
    case 't':
    case 'f':
      out += value.text;
      return;
    default:
      if (is_integer_literal(value.text)) {
        out += value.text;
      } else {
        append_double(out, double_of(value));
      }
  }
}

}  // namespace jorv::json
