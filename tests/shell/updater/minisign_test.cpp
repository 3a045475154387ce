/*
 * Passes keys and signatures made by TestKey through decoding and verification, first untouched
 * and then with one thing altered. The decode functions take the Base64 form that settings and
 * manifests carry, and the parse functions take the plain text inside it, so a test can damage a
 * single line of that text.
 */
#include "shell/updater/minisign.h"

#include <gtest/gtest.h>

#include "signing.h"

namespace jorv::shell::updater {
namespace {

using testing::TestKey;

class MinisignTest : public ::testing::Test {
 protected:
  TestKey key_ = TestKey::make();
  std::string data_ = "the new program's bytes \x01\x02\xFF";
};

TEST_F(MinisignTest, VerifiesBothAlgorithms) {
  auto pk = decode_public_key(key_.setting());
  ASSERT_TRUE(pk) << pk.error();
  for (bool prehashed : {true, false}) {
    auto sig = decode_signature(key_.signature(data_, prehashed));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(verify(*pk, *sig, data_)) << "prehashed " << prehashed;
  }
}

TEST_F(MinisignTest, RefusesWhatWasNotSignedByTheKey) {
  auto pk = decode_public_key(key_.setting()).value();

  for (bool prehashed : {true, false}) {
    auto sig = decode_signature(key_.signature(data_, prehashed)).value();
    std::string tampered = data_;
    // Index 3 is the space after "the": 0x20 becomes 0x21, so one bit differs and the length stays
    // the same.
    tampered[3] ^= 1;
    EXPECT_EQ(verify(pk, sig, tampered).error(),
              "the update's signature does not match its content");
    EXPECT_FALSE(verify(pk, sig, data_ + "x"));
  }

  // Another key with its own id: refused by the id before any cryptography.
  TestKey other = TestKey::make();
  auto other_sig = decode_signature(other.signature(data_)).value();
  EXPECT_EQ(verify(pk, other_sig, data_).error(),
            "the update was signed with another key (key id " + key_id_text(other.key_id) +
                ", expected " + key_id_text(key_.key_id) + ")");

  // Another key that claims our id: refused by the signature.
  other.key_id = key_.key_id;
  auto impostor = decode_signature(other.signature(data_)).value();
  EXPECT_FALSE(verify(pk, impostor, data_));

  // An altered trusted comment breaks the global signature.
  auto altered = decode_signature(key_.signature(data_)).value();
  // The content still matches its own signature here, so this error can come only from the second,
  // global one.
  altered.trusted_comment += " extra";
  EXPECT_EQ(verify(pk, altered, data_).error(),
            "the update signature's trusted comment was altered");
}

TEST_F(MinisignTest, RejectsMalformedKeysAndSignatures) {
  EXPECT_FALSE(decode_public_key(""));
  EXPECT_FALSE(decode_public_key("not base64 !"));
  EXPECT_FALSE(decode_public_key(base64_encode("only one line")));
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nRWQ=\n"));  // too short
  // The key line holds a signature algorithm name.
  std::string text = key_.public_text();
  // The key line encodes 2 + 8 + 32 = 42 bytes, which Base64 turns into 56 characters without
  // padding.
  std::string raw = base64_decode(text.substr(text.find('\n') + 1, 56)).value();
  raw[1] = 'D';
  EXPECT_FALSE(parse_public_key("untrusted comment: x\n" + base64_encode(raw)));

  EXPECT_FALSE(decode_signature(""));
  EXPECT_FALSE(decode_signature(base64_encode("untrusted comment: x\nAAAA\n")));
  std::string sig_text = key_.sign_text(data_);
  std::string no_trusted = sig_text;
  // The search starts at the line break because "untrusted comment: " on the first line also
  // contains the words; the 8 replaced characters are "trusted " with its space.
  no_trusted.replace(no_trusted.find("\ntrusted comment: ") + 1, 8, "comment ");
  EXPECT_FALSE(parse_signature(no_trusted));
  EXPECT_TRUE(parse_signature(sig_text));
}

}  // namespace
}  // namespace jorv::shell::updater
