// Working names that carry their maker's check digits.

#include "support/fs/leftover_names.h"

#include <cstdint>
#include <random>

#include "support/fs/stable_hash.h"

namespace jorv::fs::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kRandomDigits = 8;
// Keeps a removal's name within 255 bytes whatever the name of what it removes.
constexpr std::size_t kLongestRemovedName = 200;

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string prefix(std::string_view kind) {
  std::string out = ".jorv-";
  out += kind;
  out += '-';
  return out;
}

// The kind and the owner both count, so that a name renamed to another place or kind is no longer
// a leftover.
std::string context_of(std::string_view kind, std::string_view owner) {
  std::string out(kind);
  out += '/';
  out += owner;
  return out;
}

// The name of this kind for `owner` with these random digits and their check digits.
std::string name_with_digits(std::string_view kind, std::string_view owner,
                             std::string_view random) {
  std::string name = prefix(kind);
  name += with_check_digits(random, context_of(kind, owner));
  name += '-';
  name += owner;
  return name;
}

}  // namespace

std::string with_check_digits(std::string_view random_hex, std::string_view context) {
  std::string hashed(context);
  hashed += '\0';
  hashed += random_hex;
  std::uint64_t hash = stable_hash(hashed);
  std::string out(random_hex);
  for (std::size_t i = 0; i < random_hex.size() && i < 16; ++i, hash >>= 4) out += kHex[hash & 15];
  return out;
}

bool check_digits_match(std::string_view digits, std::string_view context) {
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 32 || !is_hex(digits)) {
    return false;
  }
  return with_check_digits(digits.substr(0, digits.size() / 2), context) == digits;
}

std::string random_hex(std::size_t count) {
  std::random_device random;
  std::string out;
  while (out.size() < count) {
    std::uint32_t bits = random();
    for (int j = 0; j < 8 && out.size() < count; ++j, bits >>= 4) out += kHex[bits & 15];
  }
  return out;
}

std::string leftover_name(std::string_view kind, std::string_view owner) {
  return name_with_digits(kind, owner, random_hex(kRandomDigits));
}

std::optional<std::string_view> leftover_owner(std::string_view name, std::string_view kind) {
  const std::string lead = prefix(kind);
  if (!name.starts_with(lead)) return std::nullopt;
  name.remove_prefix(lead.size());
  constexpr std::size_t kDigits = 2 * kRandomDigits;
  if (name.size() < kDigits + 1 || name[kDigits] != '-') return std::nullopt;
  const std::string_view owner = name.substr(kDigits + 1);
  if (!check_digits_match(name.substr(0, kDigits), context_of(kind, owner))) return std::nullopt;
  return owner;
}

std::optional<std::string> partner_name(std::string_view name, std::string_view kind,
                                        std::string_view partner_kind) {
  const auto owner = leftover_owner(name, kind);
  if (!owner) return std::nullopt;
  const std::string_view random = name.substr(prefix(kind).size(), kRandomDigits);
  return name_with_digits(partner_kind, *owner, random);
}

std::string removal_name(std::string_view name) {
  return leftover_name(kRemovingKind, name.substr(0, kLongestRemovedName));
}

}  // namespace jorv::fs::detail
