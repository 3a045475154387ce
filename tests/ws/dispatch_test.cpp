#include "ws/ws.h"

#include <gtest/gtest.h>

namespace jorv::ws {
namespace {

TEST(DispatchRequest, UnusableAndUnroutableTextIsEchoedByteForByte) {
  const std::string_view cases[] = {
      "hello",
      "",
      R"({"type":"getBounds","prefix":"QUVAD"})",
      R"( { "type" : "getBounds", "prefix":"QUVAD",  "data" : null } )",
      R"({"type":"getBounds","prefix":"quvad","data":{}})",
      R"({"type":"getBounds","prefix":"QUVAD ","data":{}})",
      R"({"type":"GetBounds","prefix":"QUVAD","data":{}})",
      R"({"type":"getBounds","prefix":"ZOMEL","data":{}})",
      R"({"type":"copyFonts","prefix":"QUVAD","data":{"fontsFolderPath":"/tmp/x"}})",
      R"({"type":"getBounds","prefix":"OTHER","data":{}})",
      R"({"type":1,"prefix":"QUVAD","data":{}})",
      R"({"type":"getBounds","data":{}})",
      R"({"type":"getBounds","prefix":"QUVAD","prefix":"QUVAD","data":{}})",
      R"({"type":"getBounds","type":"getBounds","prefix":"QUVAD","data":{}})",
      R"({"type":"getBounds","prefix":"QUVAD","data":{},"data":{}})",
      R"({"type":"getBounds","prefix":"QUVAD","data":{}} x)",
      R"({"type":"getBounds","prefix":"QUVAD","data":{}}{})",
      R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1e400,0]]}})",
      R"(["getBounds","QUVAD",{}])",
      // Only blanks, tabs and line ends may surround the object; a byte-order mark may not.
      "\xEF\xBB\xBF"
      R"({"type":"getBounds","prefix":"QUVAD","data":{}})",
      R"({"type":"getBounds","prefix":"QUVAD","data":{})",
      // A NUL ends nothing: it is a character like any other after the object.
      std::string_view("{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{}}\0 trailing", 57),
      std::string_view("{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{}}\0", 48),
      // The batches need `requestId`; their handlers answer nothing without it.
      R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requests":[]}})",
  };
  for (const std::string_view text : cases) EXPECT_EQ(dispatch_request(text), text) << text;
}

TEST(DispatchRequest, RepliesAreCompactWithSortedKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"getBounds","prefix":"QUVAD","data":{}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","type":"getBounds"})"},
      {"\t{\"prefix\":\"QUVAD\",\"extra\":[1,{}],\"type\":\"getBounds\",\"data\":{\"points\":[[0,0]"
       ",[10,5]]}}\r\n",
       R"({"bounds":{"bottom":5.0,"left":0.0,"right":10.0,"top":0.0},"prefix":"QUVAD","type":"getBounds"})"},
      // Floats in their shortest form, integers as integers, copied values with sorted keys.
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[5,-12],[1e16,0.000001]],"requestId":{"b":1,"a":[2,7.0,1.5e-7,1e15,18446744073709551615]}}})",
       R"({"bounds":{"bottom":1e-6,"left":5.0,"right":1e+16,"top":-12.0},"prefix":"QUVAD","requestId":{"a":[2,7.0,1.5e-7,1000000000000000.0,18446744073709551615],"b":1},"type":"getBounds"})"},
      // Other keys are skipped whatever they hold, numbers out of range and deep nesting included.
      {R"({"type":"getBounds","prefix":"QUVAD","data":{},"extra":-1e400,"x":[[[[{"a":[]}]]]]})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":null}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":null,"type":"getBounds"})"},
      // Inside `data` a repeated key keeps its last value.
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":1,"requestId":"x\"/\u0001\té"}})",
       "{\"bounds\":{\"bottom\":null,\"left\":null,\"right\":null,\"top\":null},\"prefix\":"
       "\"QUVAD\","
       "\"requestId\":\"x\\\"/\\u0001\\t\xC3\xA9\",\"type\":\"getBounds\"}"},
      {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":7,"key":"alignLeft","requests":[{"points":{"left":-0.0,"right":1,"top":0,"bottom":1}}]}})",
       R"({"requestId":7,"results":[{"delta":[0.0,0.0],"layerIndex":null}],"type":"calculateDeltaForFrameBatch"})"},
  };
  for (const auto& [text, reply] : cases) EXPECT_EQ(dispatch_request(text), reply) << text;
}

TEST(DispatchRequest, NestingBeyondTheLimitIsEchoedNotFollowed) {
  const auto request = [](int levels) {
    return R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":)" +
           std::string(levels, '[') + std::string(levels, ']') + R"(,"s":"[[[{{{"}})";
  };
  // The request object and `data` are two levels already; 127 levels in all are read.
  EXPECT_NE(dispatch_request(request(125)), request(125));
  EXPECT_EQ(dispatch_request(request(126)), request(126));
  EXPECT_EQ(dispatch_request(request(1000000)), request(1000000));
  // A skipped value is not built, so its nesting is not limited.
  const std::string deep_extra = R"({"type":"getBounds","prefix":"QUVAD","data":{},"x":)" +
                                 std::string(1000000, '[') + std::string(1000000, ']') + "}";
  EXPECT_NE(dispatch_request(deep_extra), deep_extra);
}

TEST(ReadRequest, DataNullIsAbsentAndOtherKeysAreIgnored) {
  auto request = read_request(R"({"type":"t","prefix":"p","data":null,"other":{"type":1}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, "t");
  EXPECT_EQ(request->prefix, "p");
  EXPECT_FALSE(request->data);
  request = read_request(R"({"data":[1],"type":"","prefix":""})");
  ASSERT_TRUE(request);
  ASSERT_TRUE(request->data);
  EXPECT_EQ(request->data->text, "[1]");
}

}  // namespace
}  // namespace jorv::ws
