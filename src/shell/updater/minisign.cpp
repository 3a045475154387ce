/*
 * Turns minisign text into fixed-size keys and signatures and checks an update's bytes against
 * them. The decode functions take off an outer Base64 layer and pass the text to the parse
 * functions, which split it into lines, decode the Base64 inside and, once its length is right,
 * cut it at fixed offsets. `verify` works on the parsed values and makes two Ed25519 checks, one
 * over the data and one over the signature with its trusted comment. Failures come back as text.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace jorv::shell::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends in a space because parse_signature cuts this prefix off and keeps the rest as the signed
// comment; a space left in front would make the global signature fail.
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static runs it once, even when several threads arrive together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into `text`, which must outlive them. A blank line in the middle is kept, so
// that the callers' fixed indexes hold, while a final newline adds no line: "a\r\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  // Room for the result, rounded up: a public key line of 56 characters decodes to 42 bytes and
  // gets 14 * 3 + 3 = 45.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an `end` pointer, sodium can stop at a character outside the alphabet and still return
  // 0, so the text counts as valid only when `end` reached its last character.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid Base64"));
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("invalid minisign public key: expected two lines"));
  }
  auto raw = base64_decode(trim(lines[1]));
  // Two bytes of algorithm, eight of key id and 32 of key. The exact length keeps the copies from
  // offsets 2 and 10 below in range.
  if (!raw || raw->size() != 2 + 8 + 32) {
    return std::unexpected(std::string("invalid minisign public key: bad key line"));
  }
  if (raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("invalid minisign public key: unsupported algorithm"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64) {
  auto text = base64_decode(trim(base64));
  if (!text) return std::unexpected("invalid updater public key: " + text.error());
  return parse_public_key(*text);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("invalid minisign signature: expected four lines"));
  }
  auto raw = base64_decode(trim(lines[1]));
  if (!raw || raw->size() != 2 + 8 + 64) {
    return std::unexpected(std::string("invalid minisign signature: bad signature line"));
  }
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("invalid minisign signature: unsupported algorithm"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept byte for byte, without a trim, since the global signature covers the comment exactly as
  // it stands.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("invalid minisign signature: bad global signature"));
  }
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64) {
  auto text = base64_decode(trim(base64));
  if (!text) return std::unexpected("invalid update signature: " + text.error());
  return parse_signature(*text);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  // A matching id proves nothing by itself. It lets a package signed with another key fail with
  // both ids named, rather than as a content mismatch.
  if (signature.key_id != key.key_id) {
    return std::unexpected("the update was signed with another key (key id " +
                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                           ")");
  }
  int bad;
  if (signature.prehashed) {
    // The maximum is 64 bytes, the size of a BLAKE2b-512 hash; with another length the digest
    // would differ and no prehashed signature would match.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    bad =
        crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature.signature.data(),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), key.key.data());
  }
  if (bad != 0) {
    return std::unexpected(std::string("the update's signature does not match its content"));
  }
  // The trusted comment is covered by the global signature, as minisign checks it.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the update signature's trusted comment was altered"));
  }
  return {};
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, high half before low: the bytes 01 02 03 04 05 06 07 08
  // give "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  return out;
}

}  // namespace jorv::shell::updater
