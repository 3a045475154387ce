#include "shell/opener.h"

#include <gtest/gtest.h>

namespace jorv::shell {
namespace {

TEST(Opener, CommandPassesTheAddressAsOneArgumentWithoutAShell) {
  EXPECT_EQ(open_url_command("https://docs.test/a b;rm -rf ~", std::nullopt),
            (std::vector<std::string>{"xdg-open", "https://docs.test/a b;rm -rf ~"}));
  EXPECT_EQ(open_url_command("mailto:x@y.test", std::string("thunderbird")),
            (std::vector<std::string>{"thunderbird", "mailto:x@y.test"}));
}

TEST(Opener, SpawnDetachedReportsAProgramThatCannotStart) {
  EXPECT_TRUE(spawn_detached({"true"}).has_value());
  auto missing = spawn_detached({"/nonexistent/jorv-opener"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_detached({}).has_value());
}

}  // namespace
}  // namespace jorv::shell
