/*
 * Exercises saving, reading and deleting the user identity kept in razur.json, each test in its
 * own temporary data home. Saves are checked by raw bytes and file mode, reads by planting file
 * content and comparing the parsed fields or the error text. Deleting also covers the void.json
 * cache, which goes only after the identity has been dealt with. The file helpers below bypass the
 * code under test, so both sides of a round trip can be checked separately.
 */
#include "login/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/data_home.h"
#include "support/fs/fs.h"

namespace jorv::login {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& path) { return fs::read_bytes(path).value(); }

void put(const stdfs::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call reads it. Binary mode writes them unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const stdfs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Drops the file type but keeps the setuid, setgid and sticky bits, so comparing with 0600
  // rejects those too.
  return info.st_mode & 07777;
}

TEST(Identity, SaveWritesThePrettyFormPrivatelyAndReadAnswersCompact) {
  fakes::TempDataHome home;
  auto app = home.app();
  // The values hold a quote, a backslash, a control character and a non-ASCII letter. The first
  // three must be escaped in the file, while the letter stays as plain UTF-8.
  ASSERT_TRUE(save_user_identity_command(
      app, {.userId = "u-1", .email = "a\"b@x.io", .token = "tok\\en\x01 é"}));

  auto file = home.data_dir() / "razur.json";
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"user_id\": \"u-1\",\n"
            "  \"email\": \"a\\\"b@x.io\",\n"
            "  \"token\": \"tok\\\\en\\u0001 é\"\n"
            "}");
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(mode_of(file), 0600u);

  auto identity = read_user_identity_command(app);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(json::write_compact(*identity),
            R"({"user_id":"u-1","email":"a\"b@x.io","token":"tok\\en\u0001 é"})");
}

TEST(Identity, SaveNarrowsAWiderFileAndDropsEarlierKeys) {
  fakes::TempDataHome home;
  auto file = home.data_dir() / "razur.json";
  // The earlier file has an extra key and is then opened up to 0644. A save must replace the whole
  // content and narrow the mode, not merge into what was there.
  put(file, R"({"user_id":"old","email":"old","token":"old","extra":1})");
  ::chmod(file.c_str(), 0644);

  ASSERT_TRUE(save_user_identity_command(home.app(), {.userId = "", .email = "", .token = ""}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(slurp(file), "{\n  \"user_id\": \"\",\n  \"email\": \"\",\n  \"token\": \"\"\n}");
  auto identity = read_user_identity(home.app());
  // Empty strings are valid values: the fields are present, so the read succeeds.
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->token, "");
}

TEST(Identity, ReadAcceptsOtherOrdersExtraKeysWhiteSpaceAndThePositionalForm) {
  // In the array form position replaces the key, in the order user_id, email, token. The unknown
  // key x is skipped along with its nested value.
  for (const std::string& text : {
           std::string(R"({"token":"t","email":"e","user_id":"u"})"),
           std::string(
               "\r\n\t {\"user_id\":\"u\",\"x\":[1,{}],\"email\":\"e\",\"token\":\"t\"} \n"),
           std::string(R"(["u","e","t"])"),
       }) {
    fakes::TempDataHome home;
    put(home.data_dir() / "razur.json", text);
    auto identity = read_user_identity(home.app());
    ASSERT_TRUE(identity.has_value()) << text << ": " << identity.error();
    EXPECT_EQ(identity->user_id, "u");
    EXPECT_EQ(identity->email, "e");
    EXPECT_EQ(identity->token, "t");
  }
}

TEST(Identity, ReadFailures) {
  struct Case {
    std::string content;     // file content; "<dir>" makes a folder, "<none>" nothing
    std::string error_part;  // expected in the error
  };
  // An empty file differs from no file: it exists, so it yields a parse error at column 0 instead
  // of "razur.json not found".
  for (const auto& c : std::vector<Case>{
           {"<none>", "razur.json not found"},
           {"<dir>", "Is a directory (os error 21)"},
           {R"({"user_id":"u","email":"e"})", "missing field `token` at line 1 column"},
           {R"({"user_id":"u","user_id":"u","email":"e","token":"t"})",
            "duplicate field `user_id` at line 1 column"},
           {R"({"user_id":1,"email":"e","token":"t"})", "invalid type: integer `1`"},
           {R"({"user_id":"u","email":"e","token":"t"} x)", "trailing characters at line 1"},
           {"", "EOF while parsing a value at line 1 column 0"},
           {"\xff\xfe", "stream did not contain valid UTF-8"},
       }) {
    fakes::TempDataHome home;
    auto file = home.data_dir() / "razur.json";
    if (c.content == "<dir>") {
      stdfs::create_directory(file);
    } else if (c.content != "<none>") {
      put(file, c.content);
    }
    auto identity = read_user_identity_command(home.app());
    ASSERT_FALSE(identity.has_value()) << c.content;
    // Only a part of the message is compared, which leaves details such as the exact column open.
    EXPECT_NE(identity.error().find(c.error_part), std::string::npos)
        << c.content << " gave: " << identity.error();
    if (c.content == "<dir>") {
      // The "not found" text belongs to an absent file alone; a folder in its place is a different
      // failure.
      EXPECT_NE(identity.error(), "razur.json not found");
    }
  }
}

// Files that are already gone do not count as errors, so signing out twice succeeds, and a cache
// without an identity is still removed.
TEST(Identity, DeleteRemovesIdentityThenCatalogCache) {
  {
    fakes::TempDataHome home;
    EXPECT_TRUE(delete_user_identity_command(home.app()));  // neither file
  }
  {
    fakes::TempDataHome home;
    put(home.data_dir() / "void.json", "[]");
    EXPECT_TRUE(delete_user_identity_command(home.app()));
    EXPECT_FALSE(stdfs::exists(home.data_dir() / "void.json"));
  }
  {
    fakes::TempDataHome home;
    ASSERT_TRUE(
        save_user_identity_command(home.app(), {.userId = "u", .email = "e", .token = "t"}));
    put(home.data_dir() / "void.json", "[]");
    EXPECT_TRUE(delete_user_identity_command(home.app()));
    EXPECT_FALSE(stdfs::exists(home.data_dir() / "razur.json"));
    EXPECT_FALSE(stdfs::exists(home.data_dir() / "void.json"));
    // After sign-out a read gives the same answer as when no identity was ever saved.
    EXPECT_EQ(read_user_identity(home.app()).error(), "razur.json not found");
  }
  {
    // A folder in the identity's place stops sign-out before the cache is touched.
    fakes::TempDataHome home;
    stdfs::create_directory(home.data_dir() / "razur.json");
    put(home.data_dir() / "void.json", "[]");
    auto deleted = delete_user_identity_command(home.app());
    ASSERT_FALSE(deleted.has_value());
    // 21 is EISDIR. The cache surviving below shows that the identity is handled first and that
    // its failure ends the operation.
    EXPECT_NE(deleted.error().find("(os error 21)"), std::string::npos) << deleted.error();
    EXPECT_TRUE(stdfs::exists(home.data_dir() / "void.json"));
  }
}

TEST(Identity, DataDirectoryFailureIsReported) {
  fakes::TempDataHome home;
  // A file where the data directory's parent folder must go.
  put(home.root() / "Jorv Studio", "");
  auto saved = save_user_identity_command(home.app(), {.userId = "u", .email = "e", .token = "t"});
  ASSERT_FALSE(saved.has_value());
  // The number is left open, as the point is that the system's error text reaches the caller.
  // Reading and deleting need the same folder and must fail too.
  EXPECT_NE(saved.error().find("(os error"), std::string::npos) << saved.error();
  EXPECT_FALSE(read_user_identity(home.app()).has_value());
  EXPECT_FALSE(delete_user_identity_command(home.app()).has_value());
}

}  // namespace
}  // namespace jorv::login
