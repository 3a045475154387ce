/*
 * Checks the handlers for bounds and for batch alignment by comparing their whole JSON reply as
 * text, so key order and number format count as well. Most cases go through one helper that also
 * makes a refused message visible; the last test calls the calculation directly to pin down its
 * rounding.
 */
#include "handlers/quvad_handlers.h"

#include <gtest/gtest.h>

#include <limits>

#include "operations/quvad_operations.h"

namespace jorv::handlers {
namespace {

using Handler = bool (*)(std::string_view, std::string_view, json::ValueText, std::string&);

// A handler that returns false is shown as "<echo>", and data that does not parse as
// "<unreadable>", so neither can be mistaken for a JSON reply.
std::string reply_of(Handler handler, const std::string& type, const std::string& data) {
  const auto value = json::check(data);
  if (!value) return "<unreadable>";
  std::string reply;
  return handler(type, "QUVAD", *value, reply) ? reply : "<echo>";
}

TEST(GetBounds, PointListsAndTheirFaults) {
  // A null expectation stands for the reply with empty bounds. One faulty point is enough for
  // that: [[0,0],[1]] does not fall back to the good first point.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"points":[[0,0],[10,5]]})",
       R"({"bounds":{"bottom":5.0,"left":0.0,"right":10.0,"top":0.0},"prefix":"QUVAD","type":"getBounds"})"},
      {R"({"points":[[2.5,-1]],"requestId":"r"})",
       R"({"bounds":{"bottom":-1.0,"left":2.5,"right":2.5,"top":-1.0},"prefix":"QUVAD","requestId":"r","type":"getBounds"})"},
      {R"({"points":[[0,0],[1]]})", nullptr},
      {R"({"points":[[1,2,3]]})", nullptr},
      {R"({"points":[["1",2]]})", nullptr},
      {R"({"points":{"a":[1,2]}})", nullptr},
      {R"({})", nullptr},
      {R"([[1,2]])", nullptr},
  };
  const std::string empty =
      R"({"bounds":{"bottom":null,"left":null,"right":null,"top":null},"prefix":"QUVAD","type":"getBounds"})";
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(reply_of(handle_get_bounds, "getBounds", data), want ? want : empty) << data;
  }
}

// A box 200 wide and 200 high with its centre at (200, 150); the expected deltas below are worked
// out from these numbers.
constexpr const char* kBox = R"({"left":100,"right":300,"top":50,"bottom":250})";

// Wraps one item in a batch for a 1920 by 1080 frame.
std::string frame_batch(const std::string& key, const std::string& item) {
  return R"({"requestId":1,"key":")" + key +
         R"(","frameWidth":1920,"frameHeight":1080,"requests":[)" + item + "]}";
}

TEST(FrameBatch, AlignmentExamples) {
  // The margin of -20 is added to the delta: alignRight gives 1920 - 300 - 20 = 1600 and alignLeft
  // gives -100 - 20 = -120.
  const std::string item =
      std::string(R"({"points":)") + kBox + R"(,"frameMarginX":-20,"layerIndex":3})";
  // Without a margin, alignCenter gives (1920 - 300 - 100) / 2 = 760 and (1080 - 250 - 50) / 2 =
  // 390, and alignBottom gives 1080 - 250 = 830.
  const std::string plain = std::string(R"({"points":)") + kBox + R"(,"layerIndex":3})";
  // Points given as a list are not read as a box here, so the bounds are empty: the aligned axis
  // becomes null and the other stays 0.
  const std::string bare = R"({"points":[[100,50],[300,250]],"layerIndex":3})";
  const std::tuple<std::string, std::string, const char*> cases[] = {
      {"alignRight", item, "[1600.0,0.0]"},    {"alignLeft", item, "[-120.0,0.0]"},
      {"alignCenter", plain, "[760.0,390.0]"}, {"alignTop", plain, "[0.0,-50.0]"},
      {"alignBottom", plain, "[0.0,830.0]"},   {"alignVertically", plain, "[0.0,390.0]"},
      {"alignLeft", bare, "[null,0.0]"},       {"alignHorizontally", bare, "[null,0.0]"},
      {"noSuchMode", bare, "[0.0,0.0]"},       {"", plain, "[0.0,0.0]"},
  };
  for (const auto& [key, it, delta] : cases) {
    EXPECT_EQ(reply_of(handle_calculate_delta_for_frame_batch, "calculateDeltaForFrameBatch",
                       frame_batch(key, it)),
              std::string(R"({"requestId":1,"results":[{"delta":)") + delta +
                  R"(,"layerIndex":3}],"type":"calculateDeltaForFrameBatch"})")
        << key << " " << it;
  }
}

TEST(FrameBatch, RequestIdAndRequestShapes) {
  const auto handler = handle_calculate_delta_for_frame_batch;
  const std::string type = "calculateDeltaForFrameBatch";
  // A missing requestId means no reply at all, whereas an explicit null below is a valid id and is
  // sent back.
  EXPECT_EQ(reply_of(handler, type, R"({"key":"alignLeft","requests":[]})"), "<echo>");
  EXPECT_EQ(reply_of(handler, type, "[1]"), "<echo>");
  EXPECT_EQ(reply_of(handler, type, R"({"requestId":null})"),
            R"({"requestId":null,"results":[],"type":"calculateDeltaForFrameBatch"})");
  // The id may be any JSON value, and its object keys come back sorted. A "requests" that is no
  // array yields no results.
  EXPECT_EQ(reply_of(handler, type, R"({"requestId":{"b":1,"a":2},"requests":{"x":1}})"),
            R"({"requestId":{"a":2,"b":1},"results":[],"type":"calculateDeltaForFrameBatch"})");
  // Items that are no objects still get a result; a box lacking an edge is empty bounds.
  EXPECT_EQ(
      reply_of(
          handler, type,
          R"({"requestId":2,"key":"alignTop","requests":[5,"s",{"points":{"left":1,"right":2,"top":3},"layerIndex":"L"}]})"),
      R"({"requestId":2,"results":[{"delta":[0.0,null],"layerIndex":null},{"delta":[0.0,null],"layerIndex":null},{"delta":[0.0,null],"layerIndex":"L"}],"type":"calculateDeltaForFrameBatch"})");
}

TEST(SelectionBatch, AlignmentExamples) {
  // The selection is 1000 by 500 with its centre at (500, 250). Centring the box on it therefore
  // gives 500 - 200 = 300 across and 250 - 150 = 100 down.
  const std::string combined = R"({"left":0,"right":1000,"top":0,"bottom":500})";
  const auto item = [&](const std::string& center) {
    return std::string(R"({"points":)") + kBox + R"(,"combined":)" + combined + center +
           R"(,"layerIndex":0})";
  };
  // With "center" the delta runs from the box's centre to that point: 640 - 200 = 440 and 360 -
  // 150 = 210. A list of the wrong length or an object counts as (0, 0), giving -200 and -150,
  // while a single non-number zeroes only its own axis.
  const std::tuple<std::string, std::string, const char*> cases[] = {
      {"alignHorizontally", item(""), "[300.0,0.0]"},
      {"alignVertically", item(""), "[0.0,100.0]"},
      {"alignLeft", item(""), "[-100.0,0.0]"},
      {"alignRight", item(""), "[700.0,0.0]"},
      {"alignTop", item(""), "[0.0,-50.0]"},
      {"alignBottom", item(""), "[0.0,250.0]"},
      {"alignCenter", item(R"(,"center":[640,360])"), "[440.0,210.0]"},
      {"alignCenter", item(R"(,"center":[640])"), "[-200.0,-150.0]"},
      {"alignCenter", item(R"(,"center":["640",360])"), "[-200.0,210.0]"},
      {"alignCenter", item(R"(,"center":{"x":640,"y":360})"), "[-200.0,-150.0]"},
  };
  for (const auto& [key, it, delta] : cases) {
    const std::string data = R"({"requestId":"q","key":")" + key + R"(","requests":[)" + it + "]}";
    EXPECT_EQ(reply_of(handle_calculate_delta_for_selection_batch,
                       "calculateDeltaForSelectionBatch", data),
              std::string(R"({"requestId":"q","results":[{"delta":)") + delta +
                  R"(,"layerIndex":0}],"type":"calculateDeltaForSelectionBatch"})")
        << key << " " << it;
  }
  // This handler needs a requestId as well.
  EXPECT_EQ(reply_of(handle_calculate_delta_for_selection_batch, "calculateDeltaForSelectionBatch",
                     R"({"requests":[]})"),
            "<echo>");
}

TEST(Alignment, EveryStepIsRoundedOnItsOwn) {
  // With a fused multiply-add, (W - r - l) * 0.5 + mx would round once and differ here.
  const operations::Bounds b{.left = 0.1, .right = 0.7, .top = 0, .bottom = 0};
  const double w = 1.0 / 3.0, mx = 1e-17;
  const auto d = operations::calculate_delta_for_frame("alignHorizontally", b, w, 0, mx, 0);
  // Each volatile store forces the intermediate result into a plain double, so the compiler can
  // neither fuse the steps nor carry extra precision. The order, right edge first and margin last,
  // is part of what is compared.
  volatile double a = w - b.right;
  volatile double c = a - b.left;
  volatile double half = c * 0.5;
  volatile double expected = mx + half;
  EXPECT_EQ(d.dx, expected);
}

}  // namespace
}  // namespace jorv::handlers
