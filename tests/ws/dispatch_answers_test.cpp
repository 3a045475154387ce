// Answers of the bridge to requests at the edges of what it reads, recorded from the tree-building
// reader that came before the streaming one: every answer has to stay byte for byte.
#include "ws/ws.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/temp_dir.h"

namespace jorv::ws {
namespace {

// One request with the reply it must get. Both members are views, so the text has to outlive the
// check; string literals do. Since an empty `answer` means an echo, a case cannot ask for a reply
// that is itself empty.
struct Case {
  std::string_view request;
  std::string_view answer;  // empty: the request is echoed
};

// Sends each request through `dispatch_request` and compares whole strings, so key order, spacing
// and number spelling all count. A mismatch does not stop the loop, and one run reports each case
// that differs.
void expect_answers(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const std::string answer = dispatch_request(c.request);
    // Every case fails at this same place in the source, so the request is streamed into the
    // message to tell which one it was.
    EXPECT_EQ(answer, c.answer.empty() ? c.request : c.answer) << c.request;
  }
}

// The reply when no usable point was read and the request had no `requestId`. Keys come out in
// sorted order, so a `requestId` would sit between "prefix" and "type"; cases that send one must
// spell out the full answer.
constexpr std::string_view kEmptyBounds =
    R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","type":"getBounds"})";

// Number handling differs by place. Bounds are always written as doubles (`1E2` gives `100.0`),
// while a `requestId` keeps the kind it was sent as: `0` stays `0`, `1.0` stays `1.0`, and `-0`
// becomes `-0.0`.
TEST(DispatchAnswers, Numbers) {
  // An integer too wide for 64 bits falls back to a double: 18446744073709551615 is returned
  // unchanged, but one more gives 1.8446744073709552e+19. A value too large for a double, such as
  // `1.8e308`, causes an echo even under an unused key inside `data`, whereas a huge exponent
  // under an unknown top-level key is skipped. Too small is no error: `1e-400` reads as 0.0. Note
  // that "top" is the smallest y and "bottom" the largest.
  expect_answers({
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[18446744073709551616,-9223372036854775809]]}})",
       R"({"bounds":{"bottom":-9.223372036854776e+18,"left":1.8446744073709552e+19,"right":1.8446744073709552e+19,"top":-9.223372036854776e+18},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[-0,0],[0.5,1E2]]}})",
       R"({"bounds":{"bottom":100.0,"left":-0.0,"right":0.5,"top":0.0},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1e-7,-1.5e300],[12345678901234567890,3]]}})",
       R"({"bounds":{"bottom":3.0,"left":1e-7,"right":1.2345678901234567e+19,"top":-1.5e+300},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1.7976931348623157e308,5e-324],[1e-400,0]]}})",
       R"({"bounds":{"bottom":5e-324,"left":0.0,"right":1.7976931348623157e+308,"top":0.0},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1.8e308,0]]}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[0,0]],"x":-1e400}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":[-0,0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.0,1E2,1e-400,123456789012345678901234567890,0.1,1e21,1e-5,1.5e-7]}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":[-0.0,0,-1,18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18,1.0,100.0,0.0,1.2345678901234568e+29,0.1,1e+21,0.00001,1.5e-7],"type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":01}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":1.}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":.5}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":+1}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":1e}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":-}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":1e+5}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":100000.0,"type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":2E-3}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":0.002,"type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","extra":1e999999999999999999999,"data":{}})",
       kEmptyBounds},
  });
}

TEST(DispatchAnswers, KeysDuplicatesAndOrder) {
  // Last wins even when the last value is useless: points `[[1,1]]` followed by `"no"` gives empty
  // bounds, not those of the first list. Objects inside a `requestId` come back with keys sorted
  // by their bytes, at each depth: "", "A", "a b", "b", "z", "é". A syntax error echoes the
  // request wherever it stands, even in a skipped member after `data` has been read, so nothing
  // may be answered before the end of the text is reached.
  expect_answers({
      {R"({"data":{"points":[[1,2]]},"prefix":"QUVAD","type":"getBounds"})",
       R"({"bounds":{"bottom":2.0,"left":1.0,"right":1.0,"top":2.0},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"prefix":"QUVAD","data":{"requestId":3,"points":[[1,2]]},"type":"getBounds"})",
       R"({"bounds":{"bottom":2.0,"left":1.0,"right":1.0,"top":2.0},"prefix":"QUVAD","requestId":3,"type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1,1]],"points":[[2,2]]}})",
       R"({"bounds":{"bottom":2.0,"left":2.0,"right":2.0,"top":2.0},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1,1]],"points":"no"}})",
       kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":{"a":1,"a":2,"\u0061":3}}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":{"a":3},"type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":{"é":1,"z":2,"A":3,"":4,"\u0062":5,"a b":6}}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":{"":4,"A":3,"a b":6,"b":5,"z":2,"é":1},"type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":{"b":{"d":[{"f":1,"e":2}],"c":null},"a":[]}}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":{"a":[],"b":{"c":null,"d":[{"e":2,"f":1}]}},"type":"getBounds"})"},
      {R"({"typ\u0065":"get\u0042ounds","prefix":"QU\u0056AD","data":{"requestId":"r"}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":"r","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{},"type":"getBounds"})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":null,"data":{}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"PointS":[[1,1]],"requestid":1}})",
       kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"zzz":{"deep":[1e300,true,null,"s",{}]},"points":[[3,4]]}})",
       R"({"bounds":{"bottom":4.0,"left":3.0,"right":3.0,"top":4.0},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","extra":{"type":1,"data":null},"data":{}})",
       kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD",,"data":{}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{},})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1,2],]}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[1,2]]},"x":[1,]})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"a" 1}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{1:1}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"x":tru}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"x":nul}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"x":[}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data")", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":[true,false,null,""]}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":[true,false,null,""],"type":"getBounds"})"},
      {R"(  {"type" : "getBounds" , "prefix" : "QUVAD" , "data" : { "points" : [ [ 1 , 2 ] ] , "requestId" : [ 1 , { "b" : 2 , "a" : 1 } ] } }  )",
       R"({"bounds":{"bottom":2.0,"left":1.0,"right":1.0,"top":2.0},"prefix":"QUVAD","requestId":[1,{"a":1,"b":2}],"type":"getBounds"})"},
      {"{\"type\":\"getBounds\",\n\"prefix\":\"QUVAD\",\r\n\t\"data\":{}}\n\n", kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{}} )", kEmptyBounds},
  });
}

// Separates what is refused from what merely yields nothing. A request that is not an object, or
// whose `type` or `prefix` is null, is echoed; a `data` of the wrong kind still gets a normal
// answer with empty bounds.
TEST(DispatchAnswers, PositionalAndNulls) {
  // A null `requestId` is a value and is returned as null, while an absent one is left out of the
  // answer. A point with one null coordinate is dropped as a whole: `[[null,1]]` does not even set
  // "top" and "bottom" to 1.
  expect_answers({
      {R"(["getBounds","QUVAD",{"points":[[1,2]]}])", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":[["points",[[1,2]]]]})", kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":"points"})", kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":0})", kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":false})", kEmptyBounds},
      {R"({"type":null,"prefix":"QUVAD","data":{}})", ""},
      {R"({"type":"getBounds","prefix":null,"data":{}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":null,"requestId":null}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":null,"type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[null]}})", kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[[null,1]]}})", kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"points":[]}})", kEmptyBounds},
      {"null", ""},
      {"[]", ""},
      {"{}", ""},
      {"   ", ""},
      {R"("getBounds")", ""},
  });
}

// Strings inside `data` are fully checked, even under keys nobody reads, while the value of an
// unknown top-level key is skipped without looking at its encoding. Keys at the top level are
// still checked: `"x":"\xFF"` passes, but `"\xFF":1` is echoed.
TEST(DispatchAnswers, StringsEscapesAndUtf8) {
  expect_answers({
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":"a\/b\u00e9\u0000\u001f\"\\\b\f\n\r\t\ud83d\ude00"}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":"a/bé\u0000\u001f\"\\\b\f\n\r\t😀","type":"getBounds"})"},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":"\ud800"}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":"\udc00"}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":"\ud800\u0041"}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"x":"\ud800"}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{},"x":"\ud800"})", kEmptyBounds},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":"\x"}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":"\u12"}})", ""},
      {R"({"type":"getBounds","prefix":"QUVAD","data":{"requestId":"日本語 ☃"}})",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":"日本語 ☃","type":"getBounds"})"},
      {"{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{\"requestId\":\"a\tb\"}}", ""},
      {"{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{\"requestId\":\"\xC3\x28\"}}", ""},
      {"{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{\"x\":\"\xED\xA0\x80\"}}", ""},
      {"{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{},\"x\":\"\xFF\"}", kEmptyBounds},
      {"{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{},\"\xFF\":1}", ""},
      {"{\"type\":\"getBounds\xFF\",\"prefix\":\"QUVAD\",\"data\":{}}", ""},
      {"{\"type\":\"getBounds\",\"prefix\":\"QUVAD\",\"data\":{\"\xF0\x9F\x98\x80\":1,"
       "\"requestId\":"
       "\"\xF0\x9F\x98\x80\"}}",
       R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","requestId":"😀","type":"getBounds"})"},
  });
}

// Builds a request with `levels` arrays, one inside the other, at one of three places. A `where`
// other than "data" or "points" puts them under an unknown top-level key. `levels` must not be
// negative, as it becomes a string length.
std::string nested(int levels, std::string_view where) {
  // Parentheses matter here: with braces the two arguments would be taken as two characters
  // instead of a count and a fill.
  const std::string open(levels, '['), close(levels, ']');
  // Two objects already enclose the arrays here, the request and its `data`, so 125 arrays reach a
  // depth of 127.
  if (where == "data")
    return R"({"type":"getBounds","prefix":"QUVAD","data":{"x":)" + open + close + "}}";
  // Five containers enclose the arrays here: the request, `data`, the `requests` list, its element
  // and the outer `points` object. That leaves room for fewer arrays than directly under `data`.
  if (where == "points")
    return R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"requests":[{"points":{"points":)" +
           open + close + "}}]}}";
  // The arrays sit beside `data`, in a member that is only skipped.
  return R"({"type":"getBounds","prefix":"QUVAD","data":{},"x":)" + open + close + "}";
}

// Pins how deep a request may nest before it is echoed. The limit depends on the place, because
// the containers around the arrays use up part of it, and at 200 levels a skipped member still has
// not met one.
TEST(DispatchAnswers, DeepNesting) {
  for (const std::string_view where : {"data", "points", "outside"}) {
    // 125 and 126 stand on either side of the limit under `data`. Under "points" the change falls
    // between 120, which is answered, and 124, which is echoed.
    for (const int levels : {120, 124, 125, 126, 127, 200}) {
      const std::string request = nested(levels, where);
      const std::string answer = dispatch_request(request);
      // Only echo or no echo is compared, not the text of the answer. The two cannot be confused,
      // as a real answer has "bounds" or "results", which these requests lack.
      const bool echoed = answer == request;
      // Under `data`, 125 levels are answered and 126 echoed; outside it no tested depth causes an
      // echo.
      const bool want_echo = where == "data"     ? levels > 125
                             : where == "points" ? levels > 121
                                                 : false;
      // The place and depth are printed because the loops run this one check eighteen times.
      EXPECT_EQ(echoed, want_echo) << where << " " << levels;
    }
  }
}

// Batch answers carry no "prefix" and need a `requestId`: null will do, but without one the
// request is echoed. Each element of `requests` yields one result in order, even a bare `0`, so
// results can be matched by position. When `requests` is not a list, the results are empty.
TEST(DispatchAnswers, Batches) {
  // Members may come in any order, so `key` and the frame size can follow `requests`. Some deltas
  // by hand: alignRight with frame width 10 and right edge 2 gives 10 - 2 = 8; alignTop with
  // margin 0.1 and top 0.2 gives -0.1; alignCenter towards `[640,"360"]` for a box centred on
  // (200,150) gives 440 and, as the text counts as 0, -150. A missing box, or a result too large
  // for a double, gives null. A `center` with three elements counts as (0,0).
  expect_answers(
      {
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"requests":[0,0,0]}})",
           R"({"requestId":1,"results":[{"delta":[0.0,0.0],"layerIndex":null},{"delta":[0.0,0.0],"layerIndex":null},{"delta":[0.0,0.0],"layerIndex":null}],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requests":[{"layerIndex":1}],"requestId":"a","key":"alignCenter","frameWidth":100,"frameHeight":"50"}})",
           R"({"requestId":"a","results":[{"delta":[null,null],"layerIndex":1}],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"requestId":2,"key":"alignLeft","key":"alignRight","frameWidth":10,"requests":[{"points":{"left":1,"right":2,"top":3,"bottom":4},"layerIndex":{"b":[1,{"d":1,"c":2}],"a":-0}}]}})",
           R"({"requestId":2,"results":[{"delta":[8.0,0.0],"layerIndex":{"a":-0.0,"b":[1,{"c":2,"d":1}]}}],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":null,"key":"align\u004ceft","requests":[{"points":{"left":"1","right":null,"top":[],"bottom":{},"extra":1},"frameMarginX":1.5,"layerIndex":1.5},{"points":{"points":[[1,2],[3,4]]},"layerIndex":"s"},{"points":[[1,2]],"layerIndex":true},{"points":{"left":1,"left":5,"right":2,"top":3,"bottom":4},"layerIndex":null},{"layerIndex":1,"layerIndex":2}]}})",
           R"({"requestId":null,"results":[{"delta":[1.5,0.0],"layerIndex":1.5},{"delta":[-1.0,0.0],"layerIndex":"s"},{"delta":[null,0.0],"layerIndex":true},{"delta":[-5.0,0.0],"layerIndex":null},{"delta":[null,0.0],"layerIndex":2}],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"key":"alignHorizontally","frameWidth":1e308,"requests":[{"points":{"left":-1e308,"right":-1e308,"top":0,"bottom":0}}]}})",
           R"({"requestId":1,"results":[{"delta":[null,0.0],"layerIndex":null}],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"key":7,"requests":[{"points":{"left":1,"right":2,"top":3,"bottom":4}}]}})",
           R"({"requestId":1,"results":[{"delta":[0.0,0.0],"layerIndex":null}],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"key":"alignBottom","frameHeight":1080,"requests":[{"points":{"left":1,"right":2,"top":3,"bottom":4},"frameMarginY":-0.1}],"requests":"x"}})",
           R"({"requestId":1,"results":[],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":[1,2]})", ""},
          {R"({"type":"calculateDeltaForFrameBatch","prefix":"QUVAD","data":{"requestId":1,"key":"alignTop","requests":[{"points":{"points":[[0.1,0.2],[0.3,0.7]]},"frameMarginY":0.1}]}})",
           R"({"requestId":1,"results":[{"delta":[0.0,-0.1],"layerIndex":null}],"type":"calculateDeltaForFrameBatch"})"},
          {R"({"type":"calculateDeltaForSelectionBatch","prefix":"QUVAD","data":{"requestId":"s","key":"alignCenter","requests":[{"points":{"left":100,"right":300,"top":50,"bottom":250},"center":[640,"360"],"layerIndex":0},{"points":{"left":100,"right":300,"top":50,"bottom":250},"center":[1,2,3]},{"center":[1,2],"center":null},{"points":[[1,2]],"combined":{"points":[[0,0],[10,10]]},"center":[-0,-0]}]}})", R"({"requestId":"s","results":[{"delta":[440.0,-150.0],"layerIndex":0},{"delta":[-200.0,-150.0],"layerIndex":null},{"delta":[null,null],"layerIndex":null},{"delta":[null,null],"layerIndex":null}],"type":"calculateDeltaForSelectionBatch"})"},
          {R"({"type":"calculateDeltaForSelectionBatch","prefix":"QUVAD","data":{"requestId":"s","key":"alignRight","requests":[{"points":{"left":1,"right":2,"top":3,"bottom":4},"combined":{"left":0,"right":10,"top":0,"bottom":10,"right":20}},{"points":{"left":1,"right":2,"top":3,"bottom":4}},{"combined":{"left":0,"right":10,"top":0,"bottom":10}}]}})",
           R"({"requestId":"s","results":[{"delta":[18.0,0.0],"layerIndex":null},{"delta":[null,0.0],"layerIndex":null},{"delta":[null,0.0],"layerIndex":null}],"type":"calculateDeltaForSelectionBatch"})"},
          {R"({"type":"calculateDeltaForSelectionBatch","prefix":"QUVAD","data":{"requestId":[],"key":"alignVertically","frameWidth":5,"requests":{"a":1}}})",
           R"({"requestId":[],"results":[],"type":"calculateDeltaForSelectionBatch"})"},
          {R"({"type":"calculateDeltaForSelectionBatch","prefix":"QUVAD","data":{"key":"alignVertically","requests":[]}})",
           ""},
      });
}

// Cases that touch the disk. They are written as constants, before the test's folder is known, so
// `here` fills the folder in on both sides of each comparison.
class DispatchFileAnswers : public jorv::test_support::TempDirTest {
 protected:
  DispatchFileAnswers() : TempDirTest("bridge-answers") {}

  // "@" in a request or an answer stands for this test's folder.
  std::string here(std::string_view text) const {
    // The folder's path is inserted as it is, without JSON escaping, so it must not contain a
    // quote or a backslash. One pass over the input also means that inserted text is not searched
    // again.
    std::string out;
    for (const char c : text) {
      if (c == '@') {
        out += root_.string();
      } else {
        out += c;
      }
    }
    return out;
  }

  // Hides the free function of the same name, so calls inside this fixture's tests expand "@".
  // Cases run in order in one folder, and files made by an early case are still there for the
  // later ones.
  void expect_answers(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      // The expanded request is kept because an echo must equal what was really sent, not the text
      // with "@" in it.
      const std::string request = here(c.request);
      EXPECT_EQ(dispatch_request(request), c.answer.empty() ? request : here(c.answer)) << request;
    }
  }
};

// Covers which list entries are copied, which are passed over and which make the whole request
// fail, then looks at the disk to confirm what the answers alone do not show.
TEST_F(DispatchFileAnswers, CopyFontsAndAssets) {
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // request reads it.
  std::ofstream(at("a.otf")) << "A";
  // The folder has to exist first, since opening an output stream does not create one.
  std::filesystem::create_directories(at("seq"));
  // Two numbered files make a sequence: asking for f1 with `isSequence` true must also bring f2,
  // which is then listed under "extraCopiedPaths".
  std::ofstream(at("seq/f1.png")) << "1";
  std::ofstream(at("seq/f2.png")) << "2";
  // Malformed font entries are passed over and the answer is still a success, but a fonts folder
  // that is really a file gives `success` false. For assets, an `internalPath` that is not text
  // means the footage folder itself, and `isSequence` must be a real true: the text "true" copies
  // just the one file. An `externalPath` of 5 is passed over, while an empty one fails the request
  // and leaves both lists empty, although the asset before it names a real file. The `requestId`
  // returned is the one in `data`, not the top-level one.
  expect_answers({
      {R"({"type":"copyFonts","prefix":"ZOMEL","data":{"fontsFolderPath":""}})", ""},
      {R"({"type":"copyFonts","prefix":"ZOMEL","data":{"fontsFolderPath":5}})", ""},
      {R"({"type":"copyFonts","prefix":"ZOMEL","data":["@/fonts"]})", ""},
      {R"({"type":"copyFonts","prefix":"ZOMEL","data":{"fontsFolderPath":"@/fonts","fontsFolderPath":""}})",
       ""},
      {R"({"type":"copyFonts","prefix":"ZOMEL","data":{"fontsFolderPath":"","fontsFolderPath":"@/fonts","fonts":[{"src":"@/a.otf","destName":"A.otf","src":"@/none"},{"src":"@/a.otf","destName":7},{"destName":"B.otf"},"x",null,["@/a.otf","C.otf"],{"src":"@/a.otf","destName":"D.otf","more":{"q":[1e300]}}],"requestId":{"z":1,"a":[null]}}})",
       R"({"prefix":"ZOMEL","requestId":{"a":[null],"z":1},"success":true,"type":"copyFonts"})"},
      {R"({"type":"copyFonts","prefix":"ZOMEL","data":{"fontsFolderPath":"@/a.otf","fonts":{"src":"x"},"requestId":null}})",
       R"({"prefix":"ZOMEL","requestId":null,"success":false,"type":"copyFonts"})"},
      {R"({"type":"copyAssets","prefix":"ZOMEL","data":{"destFolderPath":"@/out"}})", ""},
      {R"({"type":"copyAssets","prefix":"ZOMEL","data":{"destFolderPath":"","footageFolderPath":"@/F"}})",
       ""},
      {R"({"requestId":0,"data":{"assets":[{"externalPath":"@/seq/f1.png","internalPath":3,"isSequence":true},{"externalPath":5},{"externalPath":"@/seq/f1.png","internalPath":"x","isSequence":"true"},{"externalPath":"@/seq/f1.png","externalPath":"@/seq/f2.png","internalPath":"y","internalPath":"z"}],"destFolderPath":"@/out","footageFolderPath":"@/out/F","requestId":"id"},"prefix":"ZOMEL","type":"copyAssets"})",
       R"({"copiedPaths":["@/out/F/f1.png","@/out/F/x/f1.png","@/out/F/z/f2.png"],"extraCopiedPaths":["@/out/F/f2.png"],"prefix":"ZOMEL","requestId":"id","success":true,"type":"copyAssets"})"},
      {R"({"type":"copyAssets","prefix":"ZOMEL","data":{"destFolderPath":"@/out","footageFolderPath":"@/out/F","assets":[{"externalPath":"@/seq/f1.png"},{"externalPath":""}]}})",
       R"({"copiedPaths":[],"extraCopiedPaths":[],"prefix":"ZOMEL","success":false,"type":"copyAssets"})"},
      {R"({"type":"copyAssets","prefix":"ZOMEL","data":{"destFolderPath":"@/out","footageFolderPath":"@/out/F","assets":"none"}})",
       R"({"copiedPaths":[],"extraCopiedPaths":[],"prefix":"ZOMEL","success":true,"type":"copyAssets"})"},
  });
  // A repeated key keeps its last value: the first font's source is the missing one.
  EXPECT_FALSE(std::filesystem::exists(at("fonts/A.otf")));
  // This entry comes after the malformed ones and has an unknown member, so its copy shows that
  // neither stops the work. It also shows that the later `fontsFolderPath` replaced the empty
  // first one.
  EXPECT_EQ(slurp(at("fonts/D.otf")), "A");
  // A font given as an array instead of an object is not read by position.
  EXPECT_FALSE(std::filesystem::exists(at("fonts/C.otf")));
}

// A report input that reads, with "#" standing for further members or elements.
constexpr std::string_view kReport =
    R"({"date":"d","fileName":"f","rootFolderPath":"r","scope":"s","collectedCompositions":[{"name":"Main","isMaster":true,"extra":[1]},["Pre",false]],"numFiles":1,"numProxies":0,"sizeFiles":"1 KB","footageFolderPath":"/F","collectedFiles":[["a.png","",2048],{"name":"b","internalPath":"i","size":18446744073709551615}],"renderers":{"advanced3D":false,"classic3D":true,"cinema4D":false},"effectsUsed":[{"matchName":"Glow","timesUsed":2,"usedIn":["C1"]},{"matchName":"Blur","displayName":"","timesUsed":4294967295,"usedIn":[]},["M",null,1,["x"]]],"fontsUsed":[{"name":"Sans","postScriptName":"Sans-Bold","isFromAdobeFonts":true,"timesUsed":1,"usedIn":["Main"]}],"comments":null#})";

// Builds a report request from `kReport`. Both arguments are either empty or start with a comma,
// since they are pasted after an existing member. Coming later, they override by the last-value
// rule: `,"reportBase":""` replaces "@/r", and `,"numFiles":-1` replaces the 1. The result still
// holds "@" and must go through `here`.
std::string report_request(std::string_view members, std::string_view report_members) {
  std::string report(kReport);
  // Relies on the single "#" in `kReport`; without it `find` would return npos and `replace` would
  // throw.
  report.replace(report.find('#'), 1, report_members);
  return R"({"type":"writeReport","prefix":"ZOMEL","data":{"reportBase":"@/r")" +
         std::string(members) + R"(,"reportData":)" + report + "}}";
}

// Report data is read strictly, unlike the other requests: a member of the wrong type echoes the
// whole request. Well-formed data that cannot be written gives `success` false instead, as the
// case with the missing folder shows.
TEST_F(DispatchFileAnswers, WriteReport) {
  // The table below holds views of this string, so it has to be declared first and outlive the
  // loop.
  const std::string ok = R"({"prefix":"ZOMEL","success":true,"type":"writeReport"})";
  // Checks apply to the value that finally counts: `numFiles` of -1 alone is refused, but -1
  // followed by 3 is accepted. Counts must be plain integers that fit 32 bits, so 4294967296,
  // `5.0` and `1e0` are refused; a file's size may use 64 bits. Records may also be given by
  // position, but then with the exact number of elements: three for `renderers`, fifteen for the
  // report. `renderFolderPath` can therefore be left out by name but needs a null by position.
  // Null is accepted for `comments` and `renderFolderPath`, not for `date` or `fontsUsed`.
  const std::pair<std::string, std::string_view> cases[] = {
      {report_request("", ""), ok},
      {report_request(R"(,"reportFormat":"all","requestId":[1,{"b":0,"a":0}])", ""),
       R"({"prefix":"ZOMEL","requestId":[1,{"a":0,"b":0}],"success":true,"type":"writeReport"})"},
      {report_request(
           R"(,"reportFormat":"text","maxMachines":4294967298,"enableWatchFolderRender":true)",
           R"(,"renderFolderPath":"R","numFiles":-1,"numFiles":3,"unknown":{"x":[1e300]})"),
       ok},
      {report_request(R"(,"reportBase":"")", ""), ""},
      {report_request(R"(,"reportBase":4)", ""), ""},
      {report_request("", R"(,"numFiles":5.0)"), ""},
      {report_request("", R"(,"numFiles":-1)"), ""},
      {report_request("", R"(,"numFiles":4294967296)"), ""},
      {report_request("", R"(,"numFiles":1e0)"), ""},
      {report_request("", R"(,"comments":5)"), ""},
      {report_request("", R"(,"comments":"c","renderFolderPath":null)"), ok},
      {report_request("", R"(,"date":null)"), ""},
      {report_request("", R"(,"fontsUsed":null)"), ""},
      {report_request("", R"(,"renderers":[true,false])"), ""},
      {report_request("", R"(,"renderers":[true,false,true])"), ok},
      {report_request("", R"(,"collectedFiles":[["a.png",""]])"), ""},
      {report_request("", R"(,"collectedFiles":[["a.png","",18446744073709551616]])"), ""},
      {report_request("", R"(,"collectedFiles":[["a.png","",-0]])"), ""},
      {report_request("", R"(,"effectsUsed":[["M",null,1,["x"],5]])"), ""},
      {report_request("", R"(,"effectsUsed":[["M","D",1]])"), ""},
      {report_request("", R"(,"collectedCompositions":[{"name":"n","isMaster":"true"}])"), ""},
      {report_request("", R"(,"collectedCompositions":[{"name":"n","isMaster":true,"name":1}])"),
       ""},
      {report_request("", R"(,"collectedCompositions":[{"name":1,"isMaster":true,"name":"n"}])"),
       ok},
      {here(
           R"({"type":"writeReport","prefix":"ZOMEL","data":{"reportBase":"@/p","reportData":["d","f","r","s",[],0,0,"0 KB","/F",[],[false,false,false],[],[],null,null]}})"),
       ok},
      {here(
           R"({"type":"writeReport","prefix":"ZOMEL","data":{"reportBase":"@/p","reportData":["d","f","r","s",[],0,0,"0 KB","/F",[],[false,false,false],[],[],null]}})"),
       ""},
      {here(
           R"({"type":"writeReport","prefix":"ZOMEL","data":{"reportBase":"@/p","reportData":"text"}})"),
       ""},
      {here(
           R"({"type":"writeReport","prefix":"ZOMEL","data":{"reportBase":"@/p","reportData":null}})"),
       ""},
      {here(R"({"type":"writeReport","prefix":"ZOMEL","data":{"reportBase":"@/p"}})"), ""},
      {report_request(R"(,"reportFormat":"all")", "")
           .replace(report_request(R"(,"reportFormat":"all")", "").find("@/r"), 3, "@/missing/r"),
       R"({"prefix":"ZOMEL","success":false,"type":"writeReport"})"},
  };
  for (const auto& [request, answer] : cases) {
    // Some requests in the table were expanded already; a second pass leaves them alone as long as
    // the folder's own path has no "@".
    const std::string sent = here(request);
    EXPECT_EQ(dispatch_request(sent), answer.empty() ? sent : here(answer)) << sent;
  }
  // The third case sends `maxMachines` as 4294967298, which is 2^32 + 2, and only the low 32 bits
  // are kept, giving 2. The newlines on both sides make the match cover the full line, so a value
  // such as 20 would not pass.
  EXPECT_TRUE(slurp(at("r_RCF.txt")).contains("\nmax_machines=2\n"));
}

}  // namespace
}  // namespace jorv::ws
