#pragma once
// Deflate64 ("enhanced deflate", ZIP method 9): deflate with a 64 KiB window, length code 285
// carrying 16 extra bits on base 3, and distance codes 30 and 31 (14 extra bits each). The ZIP
// reader we use does not decode it, so it lives here.
//
// Thread safety: no shared state; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace jorv::archive {

// Receives decoded bytes in order, in pieces of up to about a MiB; a failure stops the decoding
// and becomes its result.
using InflateSink = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

// Fills the span with the next compressed bytes and returns how many it gave; 0 means the input has
// ended. A failure stops the decoding and becomes its result.
using InflateSource = std::function<std::expected<std::size_t, std::string>(std::span<std::byte>)>;

// Decodes one complete Deflate64 stream (through its final block), read piece by piece from
// `source`; returns the number of bytes produced. Memory stays about two MiB whatever the stream's
// length. Damaged or truncated input fails with a short description.
std::expected<std::uint64_t, std::string> inflate64(const InflateSource& source,
                                                    const InflateSink& sink);

// The same over input held whole in memory.
std::expected<std::uint64_t, std::string> inflate64(std::span<const std::byte> input,
                                                    const InflateSink& sink);

}  // namespace jorv::archive
