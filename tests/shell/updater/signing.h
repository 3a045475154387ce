/*
 * Builds the same texts as the minisign tool from a random key pair, so that tests need no key
 * files. A TestKey holds the id and both key halves; the text methods lay them out line by line,
 * and setting and signature wrap the result in Base64 once more. The fields are public, so a test
 * can give one key the id of another.
 */
#pragma once
// Makes minisign keys and signatures in the tests themselves, with libsodium.

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/updater/minisign.h"

namespace jorv::shell::updater::testing {

struct TestKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static TestKey make() {
    // sodium_init answers 1 when the library is already set up, so a second key in the same
    // process passes this check.
    if (sodium_init() < 0) std::abort();
    TestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.key_id.data(), k.key_id.size());
    return k;
  }

  // The two-line public key text.
  std::string public_text() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key " + key_id_text(key_id) + "\n" +
           base64_encode(raw) + "\n";
  }
  // As the updater settings hold it.
  std::string setting() const { return base64_encode(public_text()); }

  // The four-line signature text; `prehashed` selects "ED" over "Ed".
  std::string sign_text(std::string_view data, bool prehashed = true,
                        std::string_view trusted = "timestamp:1700000000\tfile:pkg") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      // The prehashed form signs this 64-byte BLAKE2b hash instead of the data itself.
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk.data());
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk.data());
    }
    // The signature line encodes 2 + 8 + 64 = 74 bytes: algorithm name, key id, signature.
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the first one followed by the trusted comment without its
    // "trusted comment: " label, which ties that comment to this very signature.
    std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
    global_msg += trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk.data());
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(raw) + "\n" +
           "trusted comment: " + std::string(trusted) + "\n" +
           base64_encode(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) +
           "\n";
  }
  // As an update manifest carries it.
  std::string signature(std::string_view data, bool prehashed = true) const {
    return base64_encode(sign_text(data, prehashed));
  }
};

}  // namespace jorv::shell::updater::testing
