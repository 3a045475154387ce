#pragma once
// Decoding of the PNG images that the program compiles in (the menu-bar icon): 8-bit RGBA or RGB,
// not interlaced. Pure function; callable from any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "shell/shell.h"

namespace jorv::shell {

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace jorv::shell
