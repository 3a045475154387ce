/*
 * Checks version parsing, precedence and printing: well-formed pairs are parsed and then compared
 * against an expected sign, while malformed strings must yield an error instead of a value.
 */
#include "shell/updater/version.h"

#include <gtest/gtest.h>

namespace jorv::shell::updater {
namespace {

TEST(Version, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
  };
  const Case cases[] = {
      {"1.0.5", "1.0.4", 1},
      {"1.0.4", "1.0.4", 0},
      {"1.0.3", "1.0.4", -1},
      {"1.1.0", "1.0.99", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.10", "1.0.9", 1},  // numeric, not textual
      {"v1.0.5", "1.0.4", 1},
      {"1.0.5-beta", "1.0.4", 1},
      {"1.0.4-rc.1", "1.0.4", -1},  // a pre-release ranks below its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.4+build.7", "1.0.4", 0},  // build metadata is ignored
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    // Both operands are dereferenced next, so a parse failure has to end the test here; the
    // remaining rows then don't run.
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    auto order = compare(*a, *b);
    // Reduces the ordering to -1, 0 or 1 so it can be matched with the table's integer.
    int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
}

TEST(Version, RejectsMalformed) {
  // The last entry is 2^64, one more than the largest major number the ordering table accepts.
  for (const char* text : {"", "1", "1.0", "1.0.4.1", "01.0.4", "1.0.x", "1.0.4-", "1.0.4-a..b",
                           "1.0.4-01", "1.0.4+", "1.0.-4", " 1.0.4", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
  EXPECT_EQ(parse_version("1.0").error(), "invalid version \"1.0\"");
  // Printing drops the leading "v" but keeps the build metadata, even though comparison ignores
  // it.
  EXPECT_EQ(to_string(parse_version("v1.2.3-rc.1+b5").value()), "1.2.3-rc.1+b5");
}

}  // namespace
}  // namespace jorv::shell::updater
