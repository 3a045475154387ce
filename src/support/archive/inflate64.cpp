/*
 * Decompresses a Deflate64 stream, pulling compressed bytes from a source callback and pushing
 * plain bytes to a sink through buffers of fixed size. run() goes block by block: the header bits
 * choose the stored, fixed or dynamic reader, and the last two supply Huffman tables to the shared
 * symbol loop in codes(). Input moves from in_ through a 64-bit bit buffer; output gathers in
 * out_, whose last 64 KiB survive a flush as history for later matches. When decoding fails, the
 * sink may already have received part of the output.
 */
#include "support/archive/inflate64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace jorv::archive {
namespace {

// Must cover the farthest distance the tables can give: 49153 plus 14 extra bits (at most 16383)
// is 65536, exactly this size.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;
// The longest match (3 + 65535) plus room for the eight-byte copy steps that run past its end.
constexpr std::size_t kMaxMatch = 3 + 65535;
constexpr std::size_t kSlack = kMaxMatch + 16;
// The worst case is a match that starts at kWindow + kChunk - 1, the last position before a flush
// is due. Its 65538 bytes are rounded up to 65544 by the eight-byte steps, which the slack of
// 65554 holds.
constexpr std::size_t kBufferSize = kWindow + kChunk + kSlack;
// Compressed input is read in pieces of this size; the last few bytes of the previous piece stay
// in front of it, so that bytes handed back from the bit buffer are still there to reread.
constexpr std::size_t kInputChunk = 1024 * 1024;
constexpr std::size_t kInputKeep = 8;

constexpr unsigned kLitLenSymbols = 288;
constexpr unsigned kDistSymbols = 32;
constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kLitLenBits = 10;
constexpr unsigned kDistBits = 8;

// Indexed by symbol minus 257. The last entry differs from plain Deflate: symbol 285 means 3 plus
// a 16-bit number, so 3 to 65538, instead of a fixed 258.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last two symbols, 30 and 31, are not used in plain Deflate; here they extend the reach from
// 32 KiB to 64 KiB.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// A table entry: the symbol in the high 16 bits, the number of bits it consumes in the low 8.
// A link to a second-level table has kLink set, its start in the high bits and its index width in
// bits 8 to 13. An entry of all zero bits marks a code the stream's tables do not define.
constexpr std::uint32_t kLink = 1u << 15;

// The first 2^bits entries are the first level; second-level tables follow in the same vector, and
// links point to them by index.
struct Table {
  unsigned bits = 0;
  std::vector<std::uint32_t> entries;
};

// Huffman codes arrive highest bit first, while the bit buffer hands out its lowest bit first, so
// a code is mirrored before it can serve as an index: 110 becomes 011.
std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t out = 0;
  for (unsigned i = 0; i < length; ++i) {
    out = (out << 1) | (code & 1);
    code >>= 1;
  }
  return out;
}

// Builds the two-level lookup table of a canonical Huffman code; fails for an over-full code.
bool build_table(Table& table, const std::uint8_t* lengths, unsigned count, unsigned bits) {
  std::array<unsigned, kMaxCodeLength + 1> per_length{};
  for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
  // Unused symbols must not count, or the first code of each length computed below would move.
  per_length[0] = 0;
  // Tracks how many codes are still free at each length: lengths 1, 1, 1 give 2 - 3 = -1 and fail.
  // An incomplete code passes and leaves zero entries, which decode() reports only if the stream
  // hits one.
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - static_cast<int>(per_length[len]);
    if (left < 0) return false;
  }
  // Holds the next code to hand out for each length. Lengths {2, 1, 3, 3} start at 0 for one bit,
  // 10 for two and 110 for three; the fourth symbol then gets 111.
  std::array<std::uint32_t, kMaxCodeLength + 2> next{};
  std::uint32_t code = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next[len] = code;
  }

  table.bits = bits;
  table.entries.assign(std::size_t{1} << bits, 0);
  std::array<std::uint8_t, 1u << kLitLenBits> longest{};
  std::array<std::uint32_t, kLitLenSymbols> codes{};
  const std::uint32_t mask = (1u << bits) - 1;
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    codes[s] = reverse_bits(next[len]++, len);
    if (len <= bits) {
      const std::uint32_t entry = (s << 16) | len;
      // The index bits above a short code belong to whatever follows it, so each index that ends
      // in the code gets the same entry: a 3-bit code fills 128 of 1024 slots.
      for (std::uint32_t i = codes[s]; i < table.entries.size(); i += 1u << len) {
        table.entries[i] = entry;
      }
    } else {
      auto& m = longest[codes[s] & mask];
      m = std::max<std::uint8_t>(m, static_cast<std::uint8_t>(len));
    }
  }
  // Long codes sharing their first bits share one second-level table, sized for the longest of
  // them, which is why they are entered only in a later pass. With a 10-bit first level and codes
  // of 12 and 13 bits, it has 8 entries, and the 12-bit code fills two.
  for (std::uint32_t prefix = 0; prefix <= mask; ++prefix) {
    if (longest[prefix] == 0) continue;
    const unsigned sub_bits = longest[prefix] - bits;
    const auto start = static_cast<std::uint32_t>(table.entries.size());
    table.entries.resize(table.entries.size() + (std::size_t{1} << sub_bits), 0);
    table.entries[prefix] = (start << 16) | kLink | (sub_bits << 8) | bits;
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len <= bits) continue;
    const std::uint32_t link = table.entries[codes[s] & mask];
    const std::uint32_t start = link >> 16;
    const unsigned sub_bits = (link >> 8) & 0x3f;
    const unsigned rest = len - bits;
    const std::uint32_t entry = (s << 16) | rest;
    for (std::uint32_t i = codes[s] >> bits; i < (1u << sub_bits); i += 1u << rest) {
      table.entries[start + i] = entry;
    }
  }
  return true;
}

// The state of a single decompression. It keeps references to the source and the sink, so both
// must outlive it, and nothing resets it for a second run().
class Inflater {
 public:
  Inflater(const InflateSource& source, const InflateSink& sink)
      : source_(source),
        sink_(sink),
        in_(new std::uint8_t[kInputKeep + kInputChunk]),
        out_(new std::uint8_t[kBufferSize]) {}

  std::expected<std::uint64_t, std::string> run() {
    bool last = false;
    while (!last) {
      last = take(1) != 0;
      const auto type = take(2);
      std::expected<void, std::string> done;
      if (type == 0) {
        done = stored_block();
      } else if (type == 1) {
        done = fixed_block();
      } else if (type == 2) {
        done = dynamic_block();
      } else {
        return std::unexpected("invalid block type");
      }
      // A failed read shows up as the end of the input: its own text says more.
      if (!error_.empty()) return std::unexpected(error_);
      if (!done) return std::unexpected(done.error());
      if (overrun()) return std::unexpected("unexpected end of data");
    }
    // Sends what gathered since the last flush. Input behind the final block is not decoded,
    // though the source may already have been read past it.
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    return total_;
  }

 private:
  // Reads the next piece of input behind the last kInputKeep bytes of the one before. False at the
  // input's end or on a failure of the source, which error_ then holds.
  bool load() {
    if (ended_) return false;
    // Called only once all held input is used up, since anything unread before the last eight
    // bytes would be lost. Short pieces do no harm: 3 new bytes behind 8 kept ones make 11, and
    // the last 8 of those stay next time.
    const std::size_t keep = std::min(size_, kInputKeep);
    std::memmove(in_.get(), in_.get() + size_ - keep, keep);
    pos_ -= size_ - keep;
    size_ = keep;
    auto got = source_(std::as_writable_bytes(std::span(in_.get() + keep, kInputChunk)));
    if (!got) {
      error_ = got.error();
      // Keeps the source from being called again after a failure.
      ended_ = true;
      return false;
    }
    if (*got == 0) {
      ended_ = true;
      return false;
    }
    size_ += std::min(*got, kInputChunk);
    return true;
  }
  // How many input bytes are there to read at pos_, loading the next piece when none are.
  std::size_t available() {
    if (pos_ >= size_) load();
    return pos_ < size_ ? size_ - pos_ : 0;
  }

  // The bit buffer is refilled from the input; reading past its end yields zero bits, which
  // overrun() later reports as truncation.
  void refill() {
    while (count_ <= 56) {
      std::uint64_t byte = 0;
      if (available() > 0) {
        byte = in_[pos_++];
      } else {
        ++past_end_;
      }
      bits_ |= byte << count_;
      count_ += 8;
    }
  }
  // Needs count_ below 64, or the shift is undefined. refill() can reach 64, but at least one bit
  // is dropped before this runs again.
  void refill_fast() {
    if (pos_ + 8 <= size_) {
      std::uint64_t word;
      std::memcpy(&word, in_.get() + pos_, 8);
      // Counts only the whole bytes that fit: with count_ at 10, pos_ moves by 53 >> 3 = 6 and
      // count_ becomes 10 | 56 = 58. The six bits above that belong to the next byte, and the next
      // refill ORs the same values over them. The first byte must land in the low bits, so this
      // relies on a little-endian host.
      bits_ |= word << count_;
      pos_ += (63 - count_) >> 3;
      count_ |= 56;
    } else {
      // With fewer than eight bytes left in the piece, the bytewise path takes over because it can
      // load the next one.
      refill();
    }
  }
  std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  std::uint32_t take(unsigned n) {
    if (count_ < n) refill();
    const auto v = peek(n);
    drop(n);
    return v;
  }
  // Zero padding sits at the top of the buffer, so some of it has been used once it outnumbers the
  // bits left. With 7 padding bytes and 58 bits, two real bits remain; dropping three gives 56 >
  // 55.
  bool overrun() const { return past_end_ * 8 > count_; }

  // Looks up more bits than the code may need, then drops only the code's own length. It does not
  // refill, so the caller must do that first.
  std::expected<unsigned, std::string> decode(const Table& table) {
    std::uint32_t entry = table.entries[peek(table.bits)];
    if (entry & kLink) {
      drop(table.bits);
      const unsigned sub_bits = (entry >> 8) & 0x3f;
      entry = table.entries[(entry >> 16) + peek(sub_bits)];
    }
    const unsigned len = entry & 0xff;
    if (len == 0) return std::unexpected("invalid code");
    drop(len);
    return entry >> 16;
  }

  // Hands each byte to the sink once and in order, then slides the last 64 KiB to the front. Those
  // bytes count as flushed but stay readable for matches.
  std::expected<void, std::string> flush() {
    if (out_pos_ > flushed_) {
      auto sent = sink_(std::as_bytes(std::span(out_.get() + flushed_, out_pos_ - flushed_)));
      if (!sent) return sent;
    }
    if (out_pos_ > kWindow) {
      std::memmove(out_.get(), out_.get() + out_pos_ - kWindow, kWindow);
      out_pos_ = kWindow;
    }
    flushed_ = out_pos_;
    return {};
  }

  std::expected<void, std::string> make_room() {
    if (out_pos_ < kWindow + kChunk) return {};
    return flush();
  }

  std::expected<void, std::string> stored_block() {
    drop(count_ % 8);
    // Return the whole bytes still held in the bit buffer to the input; those read past its end
    // were never there. At most eight go back, which the kept bytes of a piece cover.
    const std::size_t held = count_ / 8;
    // Equality means that every whole byte still held is padding, so not even the length fields
    // are there.
    if (held <= past_end_) return std::unexpected("unexpected end of data");
    pos_ -= held - past_end_;
    past_end_ = 0;
    // Clearing also removes bits that refill_fast() left above count_; otherwise they would mix
    // with the input read after this block.
    bits_ = 0;
    count_ = 0;
    std::uint8_t header[4];
    for (auto& byte : header) {
      if (available() == 0) return std::unexpected(end_error());
      byte = in_[pos_++];
    }
    const unsigned len = header[0] | (header[1] << 8);
    const unsigned nlen = header[2] | (header[3] << 8);
    // The second number must be the complement of the first: a length of 5 is stored as 05 00 FA
    // FF.
    if ((len ^ 0xffff) != nlen) return std::unexpected("invalid stored block lengths");
    std::size_t left = len;
    while (left > 0) {
      if (auto room = make_room(); !room) return room;
      const std::size_t ready = available();
      if (ready == 0) return std::unexpected(end_error());
      // After make_room() more than the slack is free, so n is at least 1 and the loop advances.
      const std::size_t n = std::min({left, ready, kWindow + kChunk + kSlack - out_pos_});
      std::memcpy(out_.get() + out_pos_, in_.get() + pos_, n);
      out_pos_ += n;
      total_ += n;
      pos_ += n;
      left -= n;
    }
    return {};
  }

  std::expected<void, std::string> fixed_block() {
    // Built at the first fixed block and kept for later ones, in tables of their own so that a
    // dynamic block does not overwrite them. Both sets of lengths form complete codes, so
    // build_table cannot fail here.
    if (fixed_lit_.entries.empty()) {
      std::array<std::uint8_t, kLitLenSymbols> lit{};
      std::fill(lit.begin(), lit.begin() + 144, 8);
      std::fill(lit.begin() + 144, lit.begin() + 256, 9);
      std::fill(lit.begin() + 256, lit.begin() + 280, 7);
      std::fill(lit.begin() + 280, lit.end(), 8);
      std::array<std::uint8_t, kDistSymbols> dist{};
      dist.fill(5);
      build_table(fixed_lit_, lit.data(), kLitLenSymbols, kLitLenBits);
      build_table(fixed_dist_, dist.data(), kDistSymbols, kDistBits);
    }
    return codes(fixed_lit_, fixed_dist_);
  }

  std::expected<void, std::string> dynamic_block() {
    const unsigned hlit = take(5) + 257;
    const unsigned hdist = take(5) + 1;
    const unsigned hclen = take(4) + 4;
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < hclen; ++i)
      code_lengths[kOrder[i]] = static_cast<std::uint8_t>(take(3));
    // Each length was read from three bits and is at most 7, so a 7-bit table needs no second
    // level.
    Table code_table;
    if (!build_table(code_table, code_lengths.data(), 19, 7)) {
      return std::unexpected("invalid code lengths set");
    }
    std::array<std::uint8_t, kLitLenSymbols + kDistSymbols> lengths{};
    unsigned n = 0;
    while (n < hlit + hdist) {
      // One refill covers the code (up to 7 bits) and its repeat count (up to 7 more).
      refill();
      auto sym = decode(code_table);
      if (!sym) return std::unexpected("invalid code lengths set");
      if (*sym < 16) {
        lengths[n++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      std::uint8_t value = 0;
      unsigned repeat = 0;
      if (*sym == 16) {
        if (n == 0) return std::unexpected("invalid bit length repeat");
        value = lengths[n - 1];
        repeat = 3 + take(2);
      } else if (*sym == 17) {
        repeat = 3 + take(3);
      } else {
        repeat = 11 + take(7);
      }
      // Both sets of lengths are read as one run, so a repeat may cross from literals into
      // distances but not past their sum. The check must come before the fill, which would
      // otherwise write past the array.
      if (n + repeat > hlit + hdist) return std::unexpected("invalid bit length repeat");
      std::fill_n(lengths.begin() + n, repeat, value);
      n += repeat;
    }
    // hlit is at least 257, so this entry belongs to the literal/length set. Without a code for
    // symbol 256 the block could not end.
    if (lengths[256] == 0) return std::unexpected("invalid code -- missing end-of-block");
    if (!build_table(lit_, lengths.data(), hlit, kLitLenBits)) {
      return std::unexpected("invalid literal/lengths set");
    }
    if (!build_table(dist_, lengths.data() + hlit, hdist, kDistBits)) {
      return std::unexpected("invalid distances set");
    }
    return codes(lit_, dist_);
  }

  std::expected<void, std::string> codes(const Table& lit, const Table& dist) {
    for (;;) {
      if (out_pos_ >= kWindow + kChunk) {
        if (auto room = flush(); !room) return room;
      }
      // 56 bits cover a literal/length code with its extra bits (15 + 16); the distance gets
      // its own refill.
      refill_fast();
      auto sym = decode(lit);
      if (!sym) return std::unexpected("invalid literal/length code");
      if (*sym < 256) {
        out_[out_pos_++] = static_cast<std::uint8_t>(*sym);
        ++total_;
        continue;
      }
      if (*sym == 256) return {};
      const unsigned index = *sym - 257;
      // Symbols 286 and 287 can have codes but no meaning; they would index past the length
      // tables.
      if (index >= kLengthBase.size()) return std::unexpected("invalid literal/length code");
      const std::size_t length = kLengthBase[index] + take(kLengthExtra[index]);
      refill_fast();
      auto dsym = decode(dist);
      if (!dsym) return std::unexpected("invalid distance code");
      const std::size_t distance = kDistBase[*dsym] + take(kDistExtra[*dsym]);
      // Tested before the copy, so a length or distance read from zero padding copies nothing.
      if (overrun()) return std::unexpected("unexpected end of data");
      // Until the first slide out_pos_ equals all output so far; afterwards it is at least 64 KiB,
      // which no distance exceeds.
      if (distance > out_pos_) return std::unexpected("invalid distance too far back");
      copy_match(length, distance);
    }
  }

  // Source and target may overlap, and the copy must then repeat what it has just written:
  // distance 2 after "ab" with length 5 gives "ababa". Eight-byte steps are right only from
  // distance 8 on, where each step reads bytes already in place.
  void copy_match(std::size_t length, std::size_t distance) {
    std::uint8_t* dst = out_.get() + out_pos_;
    const std::uint8_t* src = dst - distance;
    out_pos_ += length;
    total_ += length;
    if (distance >= 8) {
      // Eight bytes at a time may run up to seven bytes past the end, into the slack.
      for (std::size_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
    } else if (distance == 1) {
      std::memset(dst, *src, length);
    } else {
      for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];
    }
  }

  std::string end_error() const { return error_.empty() ? "unexpected end of data" : error_; }

  const InflateSource& source_;
  const InflateSink& sink_;
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  // Zero bytes put into the bit buffer after the input ended; they are not part of pos_, so
  // stored_block() leaves them out when it steps back.
  std::size_t past_end_ = 0;
  bool ended_ = false;
  std::string error_;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t out_pos_ = 0;
  std::size_t flushed_ = 0;
  std::uint64_t total_ = 0;
  Table lit_, dist_, fixed_lit_, fixed_dist_;
};

}  // namespace

std::expected<std::uint64_t, std::string> inflate64(const InflateSource& source,
                                                    const InflateSink& sink) {
  Inflater inflater(source, sink);
  return inflater.run();
}

std::expected<std::uint64_t, std::string> inflate64(std::span<const std::byte> input,
                                                    const InflateSink& sink) {
  // Serves the span piece by piece and shrinks it each time; once it is empty the returned 0 marks
  // the end of input. It is a named local because the inflater keeps only a reference to it.
  const InflateSource whole =
      [&](std::span<std::byte> out) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(out.size(), input.size());
    std::memcpy(out.data(), input.data(), n);
    input = input.subspan(n);
    return n;
  };
  return inflate64(whole, sink);
}

}  // namespace jorv::archive
