/*
 * Sends named commands with JSON arguments through dispatch_command_at and checks the answers.
 * Each CommandCall carries a callback, which Answers ties to a future so that a test can wait for
 * it. The cases cover names that are not served, request records that are rejected, commands
 * answered before dispatch returns, and commands that answer later through the runtime. Calls
 * within a test share one data folder, vendor and runtime, so an identity saved by one call is
 * seen by the next.
 */
#include "lib/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "fakes/data_home.h"
#include "fakes/vendor/fake_vendor.h"

namespace jorv::lib {
namespace {

using fakes::FakeVendor;
using fakes::Reply;
using namespace std::chrono_literals;

// Collects the answers of calls; checks that each call is answered once.
class Answers {
 public:
  // A call whose answer lands in the returned future.
  std::pair<CommandCall, std::shared_future<CommandResult>> call(std::string name,
                                                                 nlohmann::json args) {
    // The callback shares ownership of the promise and the counter, so both last until it is gone,
    // even though this function returned long before.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto count = std::make_shared<int>(0);
    // A shared future can be copied and read repeatedly; the stalled test below calls get()
    // several times on the same one.
    std::shared_future<CommandResult> future = promise->get_future().share();
    CommandCall c{std::move(name), std::move(args), [promise, count](CommandResult result) {
                    // The count is checked before set_value because a second set_value throws, and
                    // the failure message should come first.
                    EXPECT_EQ(++*count, 1) << "answered twice";
                    promise->set_value(std::move(result));
                  }};
    return {std::move(c), future};
  }
};

class Dispatch : public testing::Test {
 protected:
  // Dispatches and waits for the answer.
  CommandResult run(std::string name, nlohmann::json args) {
    auto [call, future] = answers_.call(std::move(name), std::move(args));
    EXPECT_TRUE(dispatch_command_at(vendor_.base_url(), home_.app(), runtime_, std::move(call)));
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  // Members are destroyed in reverse order, so the runtime goes before the vendor and the data
  // folder that its calls use.
  fakes::TempDataHome home_;
  FakeVendor vendor_;
  CommandRuntime runtime_;
  Answers answers_;
};

TEST_F(Dispatch, UnknownNamesAreNotServedAndNotAnswered) {
  // Near misses of real names: a capital letter, a trailing space and a missing suffix. Names have
  // to match exactly.
  for (const std::string name : {"Read_user_identity_command", "get_tools_command ", "",
                                 "get_tools", "plugin:updater|check"}) {
    bool answered = false;
    CommandCall call{name, nlohmann::json::object(), [&](CommandResult) { answered = true; }};
    EXPECT_FALSE(dispatch_command_at(vendor_.base_url(), home_.app(), runtime_, std::move(call)))
        << name;
    EXPECT_FALSE(answered);
  }
  // Dispatch gives no answer for an unknown name; this text is made separately and repeats the
  // name as it was sent.
  EXPECT_EQ(command_not_found_text("Get_tools_command"), "Command Get_tools_command not found");
}

TEST_F(Dispatch, BadRequestRecordsAreRejectedBeforeTheHandler) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string text;
  };
  // The records are absent, incomplete, null, or hold a number where text is expected. Numbers are
  // not converted: 1001 is refused rather than read as "1001".
  for (const auto& c : std::vector<Case>{
           {"get_tools_command", nlohmann::json::object(),
            "invalid args `request` for command `get_tools_command`: command get_tools_command "
            "missing required key request"},
           {"uninstall_tool_command",
            {{"request", {{"name", "x"}}}},
            "invalid args `request` for command `uninstall_tool_command`: missing field `prefix`"},
           {"save_user_identity_command",
            {{"request", nullptr}},
            "invalid args `request` for command `save_user_identity_command`: invalid type: null, "
            "expected struct SaveUserIdentityRequest"},
           {"submit_loyalty_command",
            {{"request", {{"orderNumber", 1001}, {"orderName", "A"}, {"email", "e"}}}},
            "invalid args `request` for command `submit_loyalty_command`: invalid type: integer "
            "`1001`, expected a string"},
           {"verify_otp_command",
            {{"request", {{"email", "e"}, {"otp", 123456}}}},
            "invalid args `request` for command `verify_otp_command`: invalid type: integer "
            "`123456`, expected a string"},
       }) {
    auto result = run(c.name, c.args);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.text);
  }
  // No request reached the vendor and no identity file was written, so the rejection came before
  // any handler had an effect.
  EXPECT_TRUE(vendor_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "razur.json"));
}

TEST_F(Dispatch, IdentityCommandsRunDirectly) {
  // Extra keys in the record are ignored.
  nlohmann::json request = {{"userId", "u1"}, {"email", "a@b.io"}, {"token", "t"}, {"x", 1}};
  // The callback writes to this local by reference, which works because the command answers before
  // dispatch returns.
  bool answered = false;
  CommandCall save{"save_user_identity_command", {{"request", request}}, [&](CommandResult result) {
                     answered = true;
                     EXPECT_EQ(result, CommandResult("null"));
                   }};
  ASSERT_TRUE(dispatch_command_at(vendor_.base_url(), home_.app(), runtime_, std::move(save)));
  EXPECT_TRUE(answered) << "a direct command is answered before dispatch returns";

  // The saved identity is returned with the key user_id, although the request spelled it userId.
  EXPECT_EQ(run("read_user_identity_command", {{"ignored", true}}),
            CommandResult(R"({"user_id":"u1","email":"a@b.io","token":"t"})"));
  EXPECT_EQ(run("delete_user_identity_command", nlohmann::json::object()), CommandResult("null"));
  // After the delete, reading is an error and not a null result.
  EXPECT_EQ(run("read_user_identity_command", nlohmann::json::object()),
            CommandResult(std::unexpected("razur.json not found")));
  // A positional request works as well.
  EXPECT_EQ(run("save_user_identity_command", {{"request", {"u2", "e", "t"}}}),
            CommandResult("null"));
}

TEST_F(Dispatch, TaskCommandsAnswerThroughTheRuntime) {
  vendor_.route("GET", "/", Reply{.status = 204});
  vendor_.route("POST", "/api/v1/loyalty", Reply{.body = R"({"data":{"b":1,"a":2}})"});
  vendor_.route("POST", "/api/v1/login/sendOTP",
                Reply{.status = 500, .body = R"({"success":false})"});
  // This command needs no request record, so text in its place does no harm, and a 204 status
  // counts as up.
  EXPECT_EQ(run("check_server_health_command", {{"request", "anything"}, {"x", 1}}),
            CommandResult(R"({"serverUp":true,"error":null})"));
  // The vendor sent b before a; the answer has them sorted, so the body was parsed and written
  // again, not passed through.
  EXPECT_EQ(run("submit_loyalty_command",
                {{"request", {{"orderNumber", "1"}, {"orderName", "A"}, {"email", "e"}}}}),
            CommandResult(R"({"data":{"a":2,"b":1},"error":null})"));
  // A 500 status with a readable body is still a successful call: the answer carries the body's
  // success value and a null code.
  EXPECT_EQ(run("send_otp_command", {{"request", {"a@b.io"}}}),
            CommandResult(R"({"success":false,"code":null})"));
  // The empty record must be present and may be empty; what the catalog answers is its own
  // business here.
  auto tools = run("get_tools_command", {{"request", nlohmann::json::object()}});
  EXPECT_FALSE(!tools && tools.error().starts_with("invalid args")) << tools.error();
}

TEST_F(Dispatch, StalledRequestsDoNotHoldUpOthers) {
  vendor_.route("POST", "/api/v1/loyalty", Reply{.action = fakes::Action::kStall});
  vendor_.route("GET", "/", Reply{.status = 200});
  std::vector<std::shared_future<CommandResult>> stalled;
  nlohmann::json claim = {{"request", {{"orderNumber", "1"}, {"orderName", "A"}, {"email", "e"}}}};
  // More calls than a small pool of threads could hold, each accepted by dispatch while the
  // earlier ones are still open.
  for (int i = 0; i < 50; ++i) {
    auto [call, future] = answers_.call("submit_loyalty_command", claim);
    ASSERT_TRUE(dispatch_command_at(vendor_.base_url(), home_.app(), runtime_, std::move(call)));
    stalled.push_back(future);
  }
  // Wait until all fifty hang in the server, then ask for the health.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Dispatch returns before the request has reached the vendor, so the test polls until all of
  // them are open. The deadline ends the loop too, which is why the count is asserted afterwards.
  while (vendor_.open_requests() < 50 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(vendor_.open_requests(), 50u);

  auto [health, health_future] = answers_.call("check_server_health_command", nullptr);
  ASSERT_TRUE(dispatch_command_at(vendor_.base_url(), home_.app(), runtime_, std::move(health)));
  // The stalled calls never end by themselves: any answer at all came past them.
  ASSERT_EQ(health_future.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(health_future.get(), CommandResult(R"({"serverUp":true,"error":null})"));
  // A wait of zero only looks at the state: timeout means the call is still open, so the health
  // answer did overtake it.
  for (auto& future : stalled) EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);

  // Cutting the stalled connections answers every open call with the client's text.
  vendor_.stop();
  // Must come after stop(): the stalled calls end only when their connections are cut, so waiting
  // for idle earlier would not return. Once idle, each answer has to be there without further
  // waiting.
  runtime_.wait_idle();
  for (auto& future : stalled) {
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    ASSERT_FALSE(future.get().has_value());
    EXPECT_TRUE(future.get().error().find("for url (" + vendor_.base_url() + "/api/v1/loyalty)") !=
                std::string::npos)
        << future.get().error();
  }
}

}  // namespace
}  // namespace jorv::lib
