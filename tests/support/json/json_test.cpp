/*
 * Pins down JSON reading and writing by exact values and exact error texts. Small records are
 * described to the library by Record specialisations, which read<T>() uses on text,
 * read_value<T>() on an already parsed value and the writers for output. Errors found in text
 * carry a line and column; errors found in a parsed value have the same style without a position.
 * parse() builds a free value, while check() validates a text that Members and Elements then walk.
 * Several tests run two of these paths on the same input, so a change to one of them usually has
 * to be matched in the other.
 */
#include "support/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A nested record with one required and one optional field, so that a missing field can be
// provoked one level down.
struct Inner {
  bool flag = false;
  std::optional<std::string> note;
};

// One field of each supported kind. The member order matters to the brace initialisation in the
// writing test, which lists values without names.
struct Sample {
  std::string name;
  double price = 0;
  std::optional<std::string> date;
  Inner inner;
  std::vector<std::int64_t> counts;
  nlohmann::json extra;
};

// The smallest record that can fail: its single required field lets each error text and column be
// counted by hand.
struct One {
  bool on = false;
};

// Shows what is still checked when there is nothing to read.
struct Empty {};

}  // namespace

// The specialisations sit outside the unnamed namespace because a template is specialised in a
// namespace enclosing it, and before the tests, since that has to happen before read() first uses
// them. `name` appears in the error for a value that is neither object nor array, `positional` in
// the one for an array that is too short.
template <>
struct jorv::json::Record<Inner> {
  static constexpr std::string_view name = "struct Inner";
  static constexpr std::string_view positional = "struct Inner with 2 elements";
  static constexpr auto fields =
      std::tuple{field("flag", &Inner::flag), field("note", &Inner::note)};
};

template <>
struct jorv::json::Record<Sample> {
  static constexpr std::string_view name = "struct Sample";
  // The count is written by hand, so it has to be changed together with `fields`.
  static constexpr std::string_view positional = "struct Sample with 6 elements";
  // This order decides three things: which array element goes to which field, the order of keys in
  // the output, and which of several missing fields is reported.
  static constexpr auto fields =
      std::tuple{field("name", &Sample::name),     field("price", &Sample::price),
                 field("date", &Sample::date),     field("inner", &Sample::inner),
                 field("counts", &Sample::counts), field("extra", &Sample::extra)};
};

template <>
struct jorv::json::Record<One> {
  static constexpr std::string_view name = "struct One";
  static constexpr std::string_view positional = "struct One with 1 element";
  static constexpr auto fields = std::tuple{field("on", &One::on)};
};

template <>
struct jorv::json::Record<Empty> {
  static constexpr std::string_view name = "struct Empty";
  static constexpr std::string_view positional = "struct Empty with 0 elements";
  // With no fields, unknown keys are still skipped in an object, but an array must be empty.
  static constexpr auto fields = std::tuple{};
};

namespace jorv::json {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  // Success gives a marker text instead of a value, so accepted and refused inputs can stand in
  // the same table.
  auto result = read<T>(text);
  return result ? std::string("<read>") : result.error();
}

template <class T>
std::string value_error_of(std::string_view text) {
  // nlohmann's parser runs first and throws on bad syntax, so the text must be valid JSON. What is
  // tested is the step from value to record.
  auto result = read_value<T>(nlohmann::json::parse(text));
  return result ? std::string("<read>") : result.error();
}

TEST(JsonRead, ObjectAndPositionalFormsRead) {
  // Covers spaces around the text, an unknown key with a nested value to skip, an integer read
  // into a double, and optional fields left out at both levels.
  auto object =
      read<Sample>(R"( {"name":"a\u00e9\n","zzz":[1,{"q":[]}],"price":29,"inner":{"flag":true},)"
                   R"("counts":[1,-2],"extra":{"b":1,"a":[null,1.5]}} )");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->name, "a\xc3\xa9\n");
  EXPECT_EQ(object->price, 29.0);
  EXPECT_FALSE(object->date);
  EXPECT_TRUE(object->inner.flag);
  EXPECT_FALSE(object->inner.note);
  EXPECT_EQ(object->counts, (std::vector<std::int64_t>{1, -2}));
  // The keys went in as b, a and come out as a, b, because nlohmann::json keeps object keys
  // sorted.
  EXPECT_EQ(write_compact(object->extra), R"({"a":[null,1.5],"b":1})");

  // Values are matched by place, so an absent date has to be written as null. The nested record
  // may use the array form as well.
  auto positional = read<Sample>(R"(["n",1e2,null,[false,"x"],[],null])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->price, 100.0);
  EXPECT_EQ(positional->inner.note, "x");
  EXPECT_TRUE(positional->extra.is_null());

  // An array with no elements and an object with unknown keys both satisfy a record without
  // fields.
  EXPECT_TRUE(read<Empty>("{\"any\":1}"));
  EXPECT_TRUE(read<Empty>("[]"));
}

TEST(JsonRead, RecordFailuresCarryThePosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count the bytes taken so far. In the first text the second key ends at byte 15; in the
  // next one the space before the colon is taken too, giving 16. A wrong scalar is reported after
  // its last byte, but a wrong array before its bracket: {"on":[true]} gives 6, the colon. The key
  // x is unknown to One, so its value goes through the skipping code, which words some errors
  // differently: [1,] is "expected value" there, but "trailing comma" in parse().
  const Case cases[] = {
      {R"({"on":true,"on":false})", "duplicate field `on` at line 1 column 15"},
      {R"({"on":true,"on" :false})", "duplicate field `on` at line 1 column 16"},
      {"{}", "missing field `on` at line 1 column 2"},
      {"{\n  \"x\": 1\n}", "missing field `on` at line 3 column 1"},
      {R"({"on":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"on":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"on":[true]})", "invalid type: sequence, expected a boolean at line 1 column 6"},
      {R"({"on":1.5})",
       "invalid type: floating point `1.5`, expected a boolean at line 1 column 9"},
      {R"({"on":-7})", "invalid type: integer `-7`, expected a boolean at line 1 column 8"},
      {"null", "invalid type: null, expected struct One at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct One at line 1 column 3"},
      {"[]", "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {"[true,false]", "trailing characters at line 1 column 7"},
      {"[true,]", "trailing comma at line 1 column 7"},
      {"[\"t\"]", "invalid type: string \"t\", expected a boolean at line 1 column 4"},
      {R"({"on":true}x)", "trailing characters at line 1 column 12"},
      {R"({"on":true} )", "<read>"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"on":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"on":true)", "EOF while parsing an object at line 1 column 10"},
      {R"({"on":true,})", "trailing comma at line 1 column 12"},
      {R"({"on" true})", "expected `:` at line 1 column 7"},
      {R"({on:true})", "key must be a string at line 1 column 2"},
      {R"({"on":tru})", "expected ident at line 1 column 10"},
      {R"({"on":true "x":1})", "expected `,` or `}` at line 1 column 12"},
      {R"({"x":[1 2],"on":true})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":01,"on":true})", "invalid number at line 1 column 7"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {"{\"x\":\"a\tb\",\"on\":true}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      // Skipped values are checked for their syntax only.
      {R"({"x":"\ud800\u0000","on":true})", "<read>"},
      {"{\"x\":\"\xff\",\"on\":true}", "<read>"},
      {R"({"x":[1,],"on":true})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,},"on":true})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a":1 "b":2},"on":true})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":[[],{}])", "EOF while parsing an object at line 1 column 12"},
      {R"({"x":"\q","on":true})", "invalid escape at line 1 column 8"},
      {R"({"x":[,],"on":true})", "expected value at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<One>(c.text), c.error) << c.text;
}

TEST(JsonRead, FirstMissingFieldInFieldOrderAndNestedPositions) {
  // name, price and inner are all missing, and the first in field order is named, whatever order
  // the text has. The column is that of the closing brace, where absence becomes certain.
  EXPECT_EQ(error_of<Sample>(R"({"extra":1,"counts":[]})"),
            "missing field `name` at line 1 column 23");
  // Optional fields may be absent; a required free value may not, but null counts as present.
  EXPECT_EQ(error_of<Sample>(R"({"name":"","price":0,"inner":[true,null],"counts":[]})"),
            "missing field `extra` at line 1 column 53");
  // Column 31 is the closing brace of the inner object: the nested record fails at its own end,
  // before the outer one is finished.
  EXPECT_EQ(error_of<Sample>(R"({"name":"","price":0,"inner":{},"counts":[],"extra":null})"),
            "missing field `flag` at line 1 column 31");
  // A wrong type ends reading at once, so the fields missing after it are not mentioned.
  EXPECT_EQ(error_of<Sample>(R"({"name":"","price":"1"})"),
            "invalid type: string \"1\", expected f64 at line 1 column 22");
  EXPECT_EQ(error_of<Sample>(R"({"name":"","price":0,"inner":{"flag":true},"counts":{}})"),
            "invalid type: map, expected a sequence at line 1 column 52");
  // Six fields take six elements; the error points at the seventh, the byte 34.
  EXPECT_EQ(error_of<Sample>("[\"\",0,null,{\"flag\":true},[],null,7]"),
            "trailing characters at line 1 column 34");
  EXPECT_EQ(error_of<Sample>(R"(["",0,null,{"flag":true},[],null])"), "<read>");
  // Too large for a double is an error, not infinity.
  EXPECT_EQ(error_of<Sample>(R"({"name":"","price":1e400})"),
            "number out of range at line 1 column 24");
  // A newline starts the columns again, so the 1 on the second line stands at column 8.
  EXPECT_EQ(error_of<std::vector<One>>("[{\"on\":true},\n {\"on\":1}]"),
            "invalid type: integer `1`, expected a boolean at line 2 column 8");
  // Column 0, because the type is judged from the opening brace before it is taken.
  EXPECT_EQ(error_of<std::vector<One>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonRead, StringsAndBytes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> value;  // Or the failure text when empty.
    std::string_view error;
  };
  // The pair d83d de00 combines to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8.
  // A first half on its own is noticed at the next byte, column 8, but a second half right after
  // its digits, column 7. Bad UTF-8 is found once the string is complete, so the column is that of
  // the closing quote.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", ""},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", ""},
      {"\"\xe2\x82\xac\"", "\xe2\x82\xac", ""},
      {R"("\ud83d")", std::nullopt, "unexpected end of hex escape at line 1 column 8"},
      {R"("\ude00")", std::nullopt, "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12G4")", std::nullopt, "invalid escape at line 1 column 6"},
      {R"("\uG)", std::nullopt, "EOF while parsing a string at line 1 column 4"},
      {"\"\xff\"", std::nullopt, "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"", std::nullopt,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xc3\"", std::nullopt, "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto result = read<std::string>(c.text);
    if (c.value) {
      ASSERT_TRUE(result) << c.text << ": " << result.error();
      EXPECT_EQ(*result, *c.value);
    } else {
      EXPECT_EQ(result ? "<read>" : result.error(), c.error) << c.text;
    }
  }
}

TEST(JsonParse, FreeValuesKeepIntegersAndTakeTheLastOfARepeatedKey) {
  // d is the largest unsigned 64-bit integer and e is one more, which no longer fits and becomes a
  // double. g is the smallest signed one.
  auto value = parse(R"({"b":1,"a":-1,"c":1.0,"d":18446744073709551615,"e":18446744073709551616,)"
                     R"("f":-0,"g":-9223372036854775808,"a":2})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_TRUE((*value)["b"].is_number_unsigned());
  // The later value 2 replaces -1. A record reading the same text treats a repeated field as an
  // error.
  EXPECT_EQ((*value)["a"], 2);
  EXPECT_TRUE((*value)["c"].is_number_float());
  EXPECT_EQ((*value)["d"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*value)["e"].is_number_float());
  // An integer has no negative zero, so -0 is kept as a double.
  EXPECT_TRUE((*value)["f"].is_number_float());
  // -0.0 compares equal to 0.0, so the sign has to be read from its bit.
  EXPECT_TRUE(std::signbit((*value)["f"].get<double>()));
  EXPECT_EQ((*value)["g"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(write_compact(*value),
            R"({"a":2,"b":1,"c":1.0,"d":18446744073709551615,"e":1.8446744073709552e+19,)"
            R"("f":-0.0,"g":-9223372036854775808})");

  EXPECT_EQ(parse("1e400").error(), "number out of range at line 1 column 5");
  // Too small for a double rounds to zero and is accepted, unlike the overflow above.
  EXPECT_EQ(parse("1e-400").value(), 0.0);
  EXPECT_EQ(parse("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse("[1] [").error(), "trailing characters at line 1 column 5");
  // 127 levels may be open; the 128th bracket is refused, before the missing closing brackets
  // could matter.
  EXPECT_EQ(parse(std::string(200, '[')).error(), "recursion limit exceeded at line 1 column 128");
  // Skipped values nest without the limit but are still checked.
  EXPECT_EQ(read<One>("{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"on\":true}")
                .value()
                .on,
            true);
  EXPECT_EQ(error_of<One>(R"({"x":{"a" 1},"on":true})"), "expected `:` at line 1 column 11");
}

TEST(JsonReadValue, ParsedValuesFollowTheSameRulesWithoutPosition) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case one[] = {
      {R"({"on":true,"x":1})", "<read>"},
      {"[true]", "<read>"},
      {"{}", "missing field `on`"},
      {R"({"on":null})", "invalid type: null, expected a boolean"},
      {"[]", "invalid length 0, expected struct One with 1 element"},
      {"[1,2]", "invalid type: integer `1`, expected a boolean"},
      {"[true,2]", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct One"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct One"},
      {"2.5", "invalid type: floating point `2.5`, expected struct One"},
      {R"("\u0085\u0001\t\u00e9")",
       "invalid type: string \"\\u{85}\\u{1}\\t\u00e9\", expected struct One"},
  };
  for (const auto& c : one) EXPECT_EQ(value_error_of<One>(c.json), c.error) << c.json;
  // The length in the error is that of the array given, and even a single element is one too many.
  const Case empty[] = {
      {"{}", "<read>"},
      {R"({"a":[1]})", "<read>"},
      {"[]", "<read>"},
      {"[1]", "invalid length 1, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Empty"},
  };
  for (const auto& c : empty) EXPECT_EQ(value_error_of<Empty>(c.json), c.error) << c.json;
  // The object has several fields missing or out of order; the first in field order is named, as
  // in the text reader.
  EXPECT_EQ(value_error_of<Sample>(R"({"price":1,"counts":[],"extra":{},"inner":[true,null]})"),
            "missing field `name`");
}

TEST(JsonWrite, FloatForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Whole numbers keep ".0", so they read back as floating point. Exponents start at 1e16 upwards
  // and below 0.00001 downwards. 1234567890123456.7 is stored as .75, since doubles of that size
  // are 0.25 apart, and ending it in .8 is enough to get the same double back. JSON has no
  // infinity or NaN, so those become null.
  const Case cases[] = {
      {29, "29.0"},
      {5, "5.0"},
      {-12, "-12.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    // The others were written as null, which does not read as a double.
    if (std::isfinite(c.value)) {
      // Exact equality is intended: the short text must lead back to the very same double.
      EXPECT_EQ(read<double>(c.text).value(), c.value) << c.text;
    }
  }
  EXPECT_EQ(read<std::string>(R"({"a":1})").error(),
            "invalid type: map, expected a string at line 1 column 0");
  // The error writes 1e20 without a plus sign, whereas format_double puts one in, as in 1e+16.
  EXPECT_EQ(read<std::string>("1e20").error(),
            "invalid type: floating point `1e20`, expected a string at line 1 column 4");
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string_view raw;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // The text is appended, not assigned, so `out` has to start empty for each case.
    append_quoted(out, c.raw);
    EXPECT_EQ(out, c.quoted);
    EXPECT_EQ(read<std::string>(out).value(), c.raw);
  }
}

TEST(JsonWrite, CompactAndPrettyForms) {
  Sample sample{"n",         29,      std::nullopt,
                {true, "x"}, {1, -2}, nlohmann::json::parse(R"({"b":[],"a":{}})")};
  // Record fields keep their declared order while the keys of the free value are sorted. An empty
  // optional is written as null, not left out.
  EXPECT_EQ(write_compact(sample),
            R"({"name":"n","price":29.0,"date":null,"inner":{"flag":true,"note":"x"},)"
            R"("counts":[1,-2],"extra":{"a":{},"b":[]}})");
  EXPECT_EQ(write_pretty(sample),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"price\": 29.0,\n"
            "  \"date\": null,\n"
            "  \"inner\": {\n"
            "    \"flag\": true,\n"
            "    \"note\": \"x\"\n"
            "  },\n"
            "  \"counts\": [\n"
            "    1,\n"
            "    -2\n"
            "  ],\n"
            "  \"extra\": {\n"
            "    \"a\": {},\n"
            "    \"b\": []\n"
            "  }\n"
            "}");
  // Empty containers stay on one line even in the pretty form.
  EXPECT_EQ(write_pretty(std::vector<One>{}), "[]");
  EXPECT_EQ(write_compact(Empty{}), "{}");
  EXPECT_EQ(write_pretty(nlohmann::json::parse(R"({"k":[1,{"z":null}]})")),
            "{\n  \"k\": [\n    1,\n    {\n      \"z\": null\n    }\n  ]\n}");
  // Object keys come out in byte order, so upper case before lower case and ASCII before UTF-8.
  EXPECT_EQ(write_compact(nlohmann::json::parse("{\"\xc3\xa9\":1,\"b\":2,\"B\":3}")),
            "{\"B\":3,\"b\":2,\"\xc3\xa9\":1}");
}

// A checked value text must be accepted and refused exactly as the free-value reader does (the
// quick loop hands what it cannot settle to the step-by-step reader), and written back exactly as
// the value that reader builds.
TEST(JsonCheck, AgreesWithTheFreeValueReader) {
  // 126 levels are within the nesting limit and 128 are beyond it, so both readers must draw the
  // line at the same place.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // 400 nines lie far above the largest double and must be refused, but followed by e-200 the
  // value is about 1e200 and fits. Neither the digits nor the exponent can be judged alone.
  const std::string long_integer(400, '9');
  // All these digits round to exactly 1.0, however many the reader looks at.
  const std::string long_fraction = "0." + std::string(400, '9');
  // Numbers sit on both sides of the double and 64-bit limits: 0.0001e311 is 1e307 and valid
  // despite its large exponent. The strings include half surrogate pairs and malformed UTF-8,
  // among them a surrogate encoded as bytes. The objects include a repeated key and a key spelled
  // with an escape.
  const std::string_view texts[] = {
      "0",
      "-0",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "-",
      "1e400",
      "-1e400",
      "1e-400",
      "1.7976931348623157e308",
      "1.8e308",
      "0.0001e311",
      "1000e305",
      "12345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1E2",
      "2e-3",
      "1.5e-7",
      " 7 ",
      "true",
      "tru",
      "false",
      "nul",
      "null",
      R"("a\/b\u00e9\u0000\ud83d\ude00")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800x")",
      R"("\x")",
      R"("\u12")",
      "\"\xC3\x28\"",
      "\"\xED\xA0\x80\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"a\tb\"",
      R"({"b":1,"a":2,"b":3})",
      R"({"\u0062":1,"a":[{"d":null,"c":"x"}]})",
      R"({"a" 1})",
      R"({1:1})",
      R"({"a":1,})",
      "[1,]",
      "[1 2]",
      "[",
      "{",
      "[[]",
      "[]]",
      "{}",
      "[]",
      " [ 1 , { } , [ ] ] ",
      "[1]x",
      deep,
      too_deep,
      long_integer,
      long_fraction,
      long_integer + "e-200",
  };
  for (const std::string_view text : texts) {
    const auto checked = check(text);
    const auto parsed = parse(text);
    // Fatal on disagreement, because the lines below read the error or the value of both results
    // based on `parsed` alone.
    ASSERT_EQ(checked.has_value(), parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(checked.error(), parsed.error()) << text;
      continue;
    }
    std::string written;
    // The checked text has to be put in normal form while it is written: {"b":1,"a":2,"b":3} must
    // come out as {"a":2,"b":3}, and 1E2 as 100.0.
    append_value(written, *checked);
    EXPECT_EQ(written, write_compact(*parsed)) << text;
  }
}

TEST(JsonCheck, ReadingACheckedText) {
  const std::string text = R"({"k\u0065y":[1,-0,2.5e1,"s\n",{"x":true}],"n":7,"n":-3,"o":{}})";
  const auto value = check(text);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  std::optional<ValueText> list;
  // next() comes before the first key() and value(), and returns false after the last member.
  for (Members m(*value); m.next();) {
    keys.emplace_back(m.key());
    if (m.key() == "key") list = m.value();
  }
  // Members come in the order of the text and a repeated key is visited each time; merging them is
  // left to the caller, unlike in parse().
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "n", "n", "o"}));
  ASSERT_TRUE(list);
  std::vector<std::string> elements;
  for (Elements e(*list); e.next();) elements.emplace_back(e.value().text);
  // Elements keep their source spelling: -0 and 2.5e1 are not normalised, and the string still has
  // its quotes and escape until string_of() decodes it.
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "-0", "2.5e1", R"("s\n")", R"({"x":true})"}));
  EXPECT_EQ(double_of(ValueText{"-0"}), 0.0);
  EXPECT_TRUE(std::signbit(double_of(ValueText{"-0"})));
  EXPECT_EQ(double_of(ValueText{"2.5e1"}), 25.0);
  EXPECT_EQ(string_of(ValueText{R"("s\n")"}), "s\n");
  EXPECT_EQ(unsigned_of(ValueText{"18446744073709551615"}), UINT64_MAX);
  // The spelling decides, not the value: 5.0 and 5e0 are refused although they equal 5, and so is
  // -0. The long number is one above the maximum accepted just before.
  for (const char* not_unsigned : {"-0", "-1", "5.0", "5e0", "18446744073709551616", "\"5\""}) {
    EXPECT_FALSE(unsigned_of(ValueText{not_unsigned})) << not_unsigned;
  }
  // Walking a value of the wrong kind gives no items instead of an error, so a caller that must
  // tell it from an empty one has to check the kind itself.
  EXPECT_FALSE(Members(ValueText{"[1]"}).next());
  EXPECT_FALSE(Elements(ValueText{R"({"a":1})"}).next());
}

}  // namespace
}  // namespace jorv::json
