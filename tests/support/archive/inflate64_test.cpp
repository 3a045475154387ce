/*
 * Checks inflate64 against streams assembled bit by bit, so each code and extra bit in the input
 * is known. A test fills a BitWriter, takes its bytes with done() and passes them to run(), which
 * decodes them through decode() once from memory and once through a source handing out small
 * pieces, and requires both results to agree. Valid streams are compared with output computed
 * separately; damaged ones must give an error. The last test calls inflate64 directly to see that
 * an error from a sink or a source comes back unchanged.
 */
#include "support/archive/inflate64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace jorv::archive {
namespace {

// Writes a deflate bit stream by hand: values least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) put((code >> i) & 1);
  }
  // The fixed literal/length code of `symbol`.
  void fixed(unsigned symbol) {
    // The ranges have different code lengths: 'a' (97) becomes 0x30 + 97 = 0x91 in 8 bits, 256
    // becomes seven zero bits, 285 becomes 0xc0 + 5 = 0xc5 in 8 bits.
    if (symbol < 144) return code(0x30 + symbol, 8);
    if (symbol < 256) return code(0x190 + symbol - 144, 9);
    if (symbol < 280) return code(symbol - 256, 7);
    code(0xc0 + symbol - 280, 8);
  }
  void align() {
    while (count_ % 8 != 0) put(0);
  }
  void byte(std::uint8_t b) { bits(b, 8); }
  std::vector<std::byte> done() {
    align();
    return bytes_;
  }

 private:
  void put(unsigned bit) {
    // A byte is appended when the previous one is full, so back() exists whenever a bit is set in
    // it, lowest free position first.
    if (count_ % 8 == 0) bytes_.push_back(std::byte{0});
    bytes_.back() |= std::byte(bit << (count_ % 8));
    ++count_;
  }
  std::vector<std::byte> bytes_;
  std::size_t count_ = 0;
};

std::expected<std::string, std::string> decode(const InflateSource* source,
                                               const std::vector<std::byte>& in) {
  std::string out;
  const InflateSink sink =
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  auto n = source != nullptr ? inflate64(*source, sink) : inflate64(in, sink);
  if (!n) return std::unexpected(n.error());
  EXPECT_EQ(*n, out.size());
  return out;
}

// Decodes `in` held whole, and again fed in pieces of 1 to 13 bytes, which must give the same: a
// piece may end anywhere, inside a code or a stored block's header included.
std::expected<std::string, std::string> run(const std::vector<std::byte>& in) {
  std::size_t at = 0;
  std::size_t turn = 0;
  const InflateSource pieces =
      [&](std::span<std::byte> out) -> std::expected<std::size_t, std::string> {
    // Sizes cycle through 1 to 13, cut to the room offered and the bytes left; once `in` is used
    // up this gives 0, the end of input. `at` is not reset, so `pieces` serves one decode.
    const std::size_t n = std::min({out.size(), in.size() - at, 1 + turn++ % 13});
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  };
  auto whole = decode(nullptr, in);
  EXPECT_EQ(decode(&pieces, in), whole);
  return whole;
}

void stored(BitWriter& w, const std::string& data, bool last) {
  w.bits(last ? 1 : 0, 1);
  w.bits(0, 2);
  w.align();
  // The length field has 16 bits, so `data` may hold at most 65535 bytes; for 5 bytes the two
  // fields are 0x0005 and 0xfffa.
  w.bits(data.size(), 16);
  w.bits(~data.size() & 0xffff, 16);
  for (char c : data) w.byte(static_cast<std::uint8_t>(c));
}

TEST(Inflate64, LengthCode285CarriesSixteenExtraBitsOnBaseThree) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);  // fixed codes
  w.fixed('a');
  // Plain Deflate gives this code the fixed length 258 and no extra bits; read that way, the next
  // 16 bits would be taken for codes. The copy overlaps itself: 1 literal and 1000 copied bytes
  // make 1001.
  w.fixed(285);
  w.bits(997, 16);  // length 3 + 997
  w.code(0, 5);     // distance 1
  w.fixed(256);
  EXPECT_EQ(run(w.done()), std::string(1001, 'a'));
}

TEST(Inflate64, DistanceCodesThirtyAndThirtyOneReachBackSixtyFourKiB) {
  std::string history;
  for (int i = 0; history.size() < 65536; ++i) history += std::to_string(i * 7919) + ",";
  history.resize(65536);
  BitWriter w;
  // 65536 bytes exceed what one stored block can declare, hence 40000 and 25536.
  stored(w, history.substr(0, 40000), false);
  stored(w, history.substr(40000), false);
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed(257);  // length 3
  w.code(30, 5);
  w.bits(100, 14);  // distance 32769 + 100
  w.fixed(257);
  w.code(31, 5);
  w.bits(16383, 14);  // distance 65536, the whole window
  w.fixed(256);
  const std::size_t at1 = 65536 - (32769 + 100);
  const std::string first = history.substr(at1, 3);
  const std::string with_first = history + first;
  // After the first copy the output is 65539 bytes long, so distance 65536 starts at index 3, not
  // 0.
  const std::string second = with_first.substr(with_first.size() - 65536, 3);
  EXPECT_EQ(run(w.done()), history + first + second);
}

TEST(Inflate64, LongOutputCrossesTheWindowAndFlushesInPieces) {
  // Many stored blocks and a long run copied at distance 1 exercise flushing and the window move.
  BitWriter w;
  std::string expected;
  for (int block = 0; block < 40; ++block) {
    std::string data(60000, static_cast<char>('A' + block % 26));
    // The mark moves one place per block, so blocks 26 apart, which share a letter, still differ.
    data[block] = '!';
    stored(w, data, false);
    expected += data;
  }
  w.bits(1, 1);
  w.bits(1, 2);
  for (int i = 0; i < 40; ++i) {
    w.fixed(285);
    w.bits(65535, 16);
    w.code(4, 5);  // distance 5 + 1 extra bit
    w.bits(1, 1);
  }
  w.fixed(256);
  // Each copy adds 3 + 65535 = 65538 bytes from 5 + 1 = 6 back; going byte by byte reproduces the
  // overlap.
  for (int i = 0; i < 40 * 65538; ++i) expected += expected[expected.size() - 6];
  auto out = run(w.done());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), expected.size());
  EXPECT_TRUE(*out == expected);
}

TEST(Inflate64, DamagedStreamsFail) {
  struct Case {
    const char* what;
    std::vector<std::byte> stream;
  };
  std::vector<Case> cases;
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(3, 2);
    cases.push_back({"reserved block type", w.done()});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixed('x');
    w.fixed(257);
    w.code(1, 5);  // distance 2 with one byte of history
    w.fixed(256);
    cases.push_back({"distance too far back", w.done()});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (int i = 0; i < 10; ++i) w.fixed('x');
    // Three header bits and ten 8-bit codes make 83 bits; the five zeros of padding are too few to
    // pass for the end code of seven zeros.
    auto s = w.done();  // no end-of-block code
    cases.push_back({"truncated codes", s});
  }
  {
    BitWriter w;
    stored(w, "hello", true);
    auto s = w.done();
    s.pop_back();
    cases.push_back({"truncated stored block", s});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(0, 2);
    w.align();
    w.bits(5, 16);
    w.bits(5, 16);  // not the complement
    cases.push_back({"stored lengths disagree", w.done()});
  }
  cases.push_back({"empty input", {}});
  for (const auto& c : cases) {
    EXPECT_FALSE(run(c.stream)) << c.what;
  }
}

TEST(Inflate64, SourceOrSinkFailureStopsDecoding) {
  BitWriter w;
  stored(w, "abc", true);
  auto n = inflate64(w.done(), [](std::span<const std::byte>) -> std::expected<void, std::string> {
    return std::unexpected("disk full");
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "disk full");

  const InflateSource failing =
      [](std::span<std::byte>) -> std::expected<std::size_t, std::string> {
    return std::unexpected("Input/output error (os error 5)");
  };
  auto read = inflate64(
      failing, [](std::span<const std::byte>) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace jorv::archive
