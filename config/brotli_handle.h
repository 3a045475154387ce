#pragma once
// RAII alias for the Brotli decoder's state.

#include <brotli/decode.h>

#include <memory>

namespace jorv::config {

struct BrotliDecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using brotli_decoder_ptr = std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter>;

}  // namespace jorv::config
