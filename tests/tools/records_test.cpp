/*
 * Pins the exact JSON that tool, release and request records are read from and written to,
 * including the wording of each failure. Functions that take text report a line and column, while
 * those that take an already parsed value give the same kind of message without a position. Most
 * tests run a table of inputs and compare one string, which is either the record written back or
 * the error. Many inputs are derived from one complete tool record, so a change to that record
 * shifts the expected texts of several tests.
 */
#include "tools/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jorv::tools {
namespace {

// Holds no line break, so one record fills one line of a list and error columns can be computed
// from its length. The price is a whole number here but is written back as 29.0.
constexpr std::string_view kTool =
    R"({"purchased":true,"id":"t1","name":"Zomel","description":"Moves things","icon":"wand",)"
    R"("price":29,"version":"1.2.0","latestReleaseDate":"2024-05-01","prefix":"ZOMEL"})";

// nlohmann::json keeps object keys sorted, so the result is also reordered: it starts with
// "description", not "purchased". Tests that use it thereby check that fields are accepted in any
// order.
std::string tool_without(std::string_view key) {
  auto value = nlohmann::json::parse(kTool);
  value.erase(std::string(key));
  return value.dump();
}

// Folds success and failure into one string so that a table can hold either. T must have a prefix
// member.
template <class T>
std::string request_error(std::string_view json) {
  auto result = json::read_value<T>(nlohmann::json::parse(json));
  return result ? "<read:" + result->prefix + ">" : result.error();
}

TEST(ToolRecords, ToolReadsAndIsWrittenBackInFieldOrder) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::string tail = R"(,"version":"1.2.0","latestReleaseDate":null,"prefix":"ZOMEL"})";
  const std::string head =
      R"({"purchased":true,"id":"t1","name":"Zomel","description":"Moves things","icon":"wand",)"
      R"("price":29.0)";
  // A missing date and an explicit null both come out as null, and unknown keys are dropped.
  // substr(1) cuts the opening brace so that another key can be put in front. The last case gives
  // the fields by position, as an array.
  const Case cases[] = {
      {tool_without("latestReleaseDate"), head + tail},
      {R"({"latestReleaseDate":null,)" + tool_without("latestReleaseDate").substr(1), head + tail},
      {R"({"extra":{"a":[1]},)" + std::string(kTool.substr(1)),
       head + R"(,"version":"1.2.0","latestReleaseDate":"2024-05-01","prefix":"ZOMEL"})"},
      {R"([true,"t1","Zomel","Moves things","wand",29,"1.2.0",null,"ZOMEL"])", head + tail},
  };
  for (const auto& c : cases) {
    auto tool = json::read<Tool>(c.text);
    ASSERT_TRUE(tool) << c.text << ": " << tool.error();
    EXPECT_EQ(json::write_compact(*tool), c.written);
  }
}

TEST(ToolRecords, ReadFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string nine = R"(true,"t1","Zomel","Moves things","wand",29,"1.2.0",null,"ZOMEL")";
  // Two fields are missing, and the one that comes first in the record's order is reported. The
  // gap is noticed at the closing brace, so the column equals the length of the text.
  const std::string no_name_prefix = [] {
    auto value = nlohmann::json::parse(kTool);
    value.erase("name");
    value.erase("prefix");
    return value.dump();
  }();
  // Columns point at where reading stopped. The nine values take 63 characters, so with the
  // opening bracket and a comma the surplus 1 stands at column 66; without the last value the
  // closing bracket is at column 57. A duplicate is reported at the end of the second key, and a
  // wrong type before any missing field.
  const Case cases[] = {
      {no_name_prefix,
       "missing field `name` at line 1 column " + std::to_string(no_name_prefix.size())},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"[" + nine.substr(0, nine.rfind(',')) + "]",
       "invalid length 8, expected struct Tool with 9 elements at line 1 column 57"},
      {"[" + nine + ",1]", "trailing characters at line 1 column 66"},
      {"null", "invalid type: null, expected struct Tool at line 1 column 4"},
      {R"({"price":"29"})", "invalid type: string \"29\", expected f64 at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto tool = json::read<Tool>(c.text);
    EXPECT_EQ(tool ? "<read>" : tool.error(), c.error) << c.text;
  }
}

TEST(ToolRecords, CacheListFailsAsAWhole) {
  const std::string third = tool_without("id");
  const std::string text =
      "[\n" + std::string(kTool) + ",\n" + std::string(kTool) + ",\n" + third + "\n]";
  EXPECT_EQ(read_tools(text).error(),
            "missing field `id` at line 4 column " + std::to_string(third.size()));
  EXPECT_EQ(read_tools("[]").value().size(), 0u);
  EXPECT_EQ(read_tools(" [ ]\n\t").value().size(), 0u);
  EXPECT_EQ(read_tools("[]x").error(), "trailing characters at line 1 column 3");
  // Column 0, because the wrong type is seen before any character is consumed.
  EXPECT_EQ(read_tools("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(ToolRecords, CatalogDataValue) {
  // A null value is a success without a list, distinct from both an empty list and an error.
  EXPECT_EQ(read_tools_data(nullptr).value(), std::nullopt);
  auto list = read_tools_data(nlohmann::json::parse("[" + std::string(kTool) + "]"));
  // Two layers must hold before the double dereference below: the read succeeded, and it yielded a
  // list.
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((**list)[0].prefix, "ZOMEL");
  EXPECT_EQ(read_tools_data(nlohmann::json::parse("{}")).error(),
            "invalid type: map, expected a sequence");
  // An empty record names the first field of the order, and there is no position because the text
  // is already gone.
  EXPECT_EQ(read_tools_data(nlohmann::json::parse("[{}]")).error(), "missing field `purchased`");
}

TEST(ToolRecords, CacheFileIsPrettyPrinted) {
  auto tool = json::read<Tool>(kTool).value();
  Tool second = tool;
  // The second record covers what the first does not: a date written as null, a quote and a line
  // break that need escaping, a non-ASCII letter written as it is, and a fractional price.
  second.latestReleaseDate.reset();
  second.name = "Qu\"vad\n\xc3\xa9";
  second.price = 0.5;
  EXPECT_EQ(write_tools_pretty({tool, second}),
            "[\n"
            "  {\n"
            "    \"purchased\": true,\n"
            "    \"id\": \"t1\",\n"
            "    \"name\": \"Zomel\",\n"
            "    \"description\": \"Moves things\",\n"
            "    \"icon\": \"wand\",\n"
            "    \"price\": 29.0,\n"
            "    \"version\": \"1.2.0\",\n"
            "    \"latestReleaseDate\": \"2024-05-01\",\n"
            "    \"prefix\": \"ZOMEL\"\n"
            "  },\n"
            "  {\n"
            "    \"purchased\": true,\n"
            "    \"id\": \"t1\",\n"
            "    \"name\": \"Qu\\\"vad\\n\xc3\xa9\",\n"
            "    \"description\": \"Moves things\",\n"
            "    \"icon\": \"wand\",\n"
            "    \"price\": 0.5,\n"
            "    \"version\": \"1.2.0\",\n"
            "    \"latestReleaseDate\": null,\n"
            "    \"prefix\": \"ZOMEL\"\n"
            "  }\n"
            "]");
  // An empty list stays on one line even in the pretty form.
  EXPECT_EQ(write_tools_pretty({}), "[]");
  EXPECT_EQ(write_tools_compact({}), "[]");
  // The cache reads back to the same records.
  const auto back = read_tools(write_tools_pretty({tool, second})).value();
  // Comparing the compact texts covers every written field without needing an equality operator on
  // the records.
  EXPECT_EQ(write_tools_compact(back), write_tools_compact({tool, second}));
}

TEST(ReleaseRecords, ReadAndWrittenBack) {
  struct Case {
    std::string body;
    std::string written;  // Or the failure text.
  };
  // In a release, notes must be present but may hold any kind of JSON: null, an object and an
  // array all pass. Inside it keys come back sorted and 2.50 becomes 2.5, while 3 stays an
  // integer. A missing releasedAt, data or error is written as null. The missing notes are
  // reported at column 40, the closing brace of the inner record, not at the end of the body.
  const Case cases[] = {
      {"{}", R"({"data":null,"error":null})"},
      {R"({"data":[{"version":"2.0","notes":null,"latest":true,"x":1}],"error":"e"})",
       R"({"data":[{"version":"2.0","notes":null,"latest":true,"releasedAt":null}],"error":"e"})"},
      {R"({"data":[{"version":"2.0","notes":{"b":1,"a":[2.50,3]},"latest":false,)"
       R"("releasedAt":"2024"}]})",
       R"({"data":[{"version":"2.0","notes":{"a":[2.5,3],"b":1},"latest":false,)"
       R"("releasedAt":"2024"}],"error":null})"},
      {R"({"data":[{"version":"2.0","latest":true}]})",
       "missing field `notes` at line 1 column 40"},
      {R"({"data":[{"version":"2.0","notes":[],"latest":"true"}]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 52"},
      {R"({"data":null,"error":null} x)", "trailing characters at line 1 column 28"},
      {R"([null])",
       "invalid length 1, expected struct ReleasesResponse with 2 elements at line 1 "
       "column 6"},
  };
  for (const auto& c : cases) {
    auto response = read_releases_response(c.body);
    EXPECT_EQ(response ? json::write_compact(*response) : response.error(), c.written) << c.body;
  }
  EXPECT_EQ(json::write_compact(LocalToolInfo{"Zomel", "wand"}),
            R"({"name":"Zomel","icon":"wand"})");
}

TEST(RequestRecords, PrefixRequests) {
  struct Case {
    std::string_view json;
    std::string_view result;
  };
  // Reading checks the type and leaves the text alone: an empty or padded prefix passes unchanged,
  // so whoever uses it has to deal with that. In array form the elements are read before the
  // surplus is counted, so [1,"QUVAD"] fails on the 1 and not on its length.
  const Case cases[] = {
      {R"({"prefix":"ZOMEL","other":1})", "<read:ZOMEL>"},
      {R"(["ZOMEL"])", "<read:ZOMEL>"},
      {R"({"prefix":""})", "<read:>"},
      {R"({"prefix":" zomel "})", "<read: zomel >"},
      {"{}", "missing field `prefix`"},
      {R"({"prefix":null})", "invalid type: null, expected a string"},
      {R"({"prefix":7})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct GetReleasesRequest with 1 element"},
      {R"(["ZOMEL","QUVAD"])", "invalid length 2, expected fewer elements in array"},
      {R"([1,"QUVAD"])", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected struct GetReleasesRequest"},
      {R"("ZOMEL")", "invalid type: string \"ZOMEL\", expected struct GetReleasesRequest"},
      {"true", "invalid type: boolean `true`, expected struct GetReleasesRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_error<GetReleasesRequest>(c.json), c.result) << c.json;
  }
  // The other four differ only in their names.
  EXPECT_EQ(request_error<InstallFromServerRequest>("[]"),
            "invalid length 0, expected struct InstallFromServerRequest with 1 element");
  EXPECT_EQ(request_error<GetLocalToolByPrefixRequest>("null"),
            "invalid type: null, expected struct GetLocalToolByPrefixRequest");
  EXPECT_EQ(request_error<CheckToolInstalledRequest>("1.5"),
            "invalid type: floating point `1.5`, expected struct CheckToolInstalledRequest");
  EXPECT_EQ(request_error<UninstallToolRequest>(R"(["QUVAD"])"), "<read:QUVAD>");
}

TEST(RequestRecords, GetToolsRequest) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // An empty error stands for a successful read. This request needs no field, so {} and [] both
  // pass where the prefix requests refuse them, and a single array element is already too many.
  const Case cases[] = {
      {"{}", ""},
      {R"({"prefix":"ZOMEL","x":[1]})", ""},
      {"[]", ""},
      {"[1]", "invalid length 1, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct GetToolsRequest"},
      {"\"x\"", "invalid type: string \"x\", expected struct GetToolsRequest"},
  };
  for (const auto& c : cases) {
    auto request = json::read_value<GetToolsRequest>(nlohmann::json::parse(c.json));
    EXPECT_EQ(request ? "" : request.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace jorv::tools
