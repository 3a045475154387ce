#pragma once
// Minisign public keys and signatures, verified with libsodium.
//
// A public key is two lines: "untrusted comment: ..." and the Base64 of the algorithm "Ed", an
// 8-byte key id and the 32-byte Ed25519 key. A signature is four lines: an untrusted comment, the
// Base64 of the algorithm ("Ed" signs the data itself, "ED" its BLAKE2b-512 hash), the key id and
// the 64-byte signature, "trusted comment: ..." and the Base64 of a global signature over the
// signature and the trusted comment.
//
// Thread safety: pure values and functions; libsodium is initialised on first use.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace jorv::shell::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public key text.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The public key as update settings store it: the Base64 of the two-line text.
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64);

// The four-line signature text.
std::expected<Signature, std::string> parse_signature(std::string_view text);
// The signature as an update manifest carries it: the Base64 of the four-line text.
std::expected<Signature, std::string> decode_signature(std::string_view base64);

// Succeeds only when `signature` was made by `key` (same key id) over `data` and its trusted
// comment is intact.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

// Hex of a key id as minisign shows it (the bytes in reverse order).
std::string key_id_text(const KeyId& id);

// Standard Base64 with padding; nullopt-like failure for anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace jorv::shell::updater
