/*
 * Looks up a page command by name in a fixed table, runs it and passes its outcome to the call's
 * `answer` as JSON text or as an error text. Short lambdas in the table adapt each handler: they
 * read the `request` record where one is needed, call the handler and turn its result into text.
 * Direct commands are answered on the calling thread before dispatch returns, the others from a
 * task of the runtime. Exceptions derived from `std::exception` become error texts on both routes.
 */
#include "lib/dispatch.h"

#include <array>
#include <exception>
#include <memory>

#include "build_settings.h"
#include "login/identity.h"
#include "login/otp.h"
#include "loyalty/loyalty.h"
#include "support/json/json.h"
#include "tools/commands.h"
#include "tools/records.h"
#include "utils/health.h"

namespace jorv::lib {
namespace {

// What a handler needs besides its arguments.
struct Context {
  // Owns its copy of the base URL, because a task can still be using the context after the
  // caller's view has gone.
  shell::AppHandle app;
  std::string api_base_url;
};

using Run = CommandResult (*)(const Context&, std::string_view name, const nlohmann::json& args);

// `run` is a plain function pointer, so only lambdas without captures fit; whatever they need must
// come through the context or the arguments.
struct Command {
  std::string_view name;
  bool direct;  // run on the calling thread; otherwise a task of the runtime
  Run run;
};

std::string invalid_args_text(std::string_view command, std::string_view reason) {
  return "invalid args `request` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The record under the key `request` of the call's arguments.
template <class T>
std::expected<T, std::string> read_request(std::string_view command, const nlohmann::json& args) {
  // Arguments that are no object get the same text as a missing key. For `send_otp_command` the
  // reason reads "command send_otp_command missing required key request", after the prefix that
  // names the command.
  if (!args.is_object() || !args.contains("request")) {
    return std::unexpected(invalid_args_text(
        command, "command " + std::string(command) + " missing required key request"));
  }
  auto record = json::read_value<T>(args.at("request"));
  // The reader's own message is wrapped, so the page learns which command turned the record down.
  if (!record) return std::unexpected(invalid_args_text(command, record.error()));
  return record;
}

// Resolves with the record's compact JSON, or rejects with the handler's text.
template <class T>
CommandResult answer_record(const std::expected<T, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return json::write_compact(*outcome);
}

// A command without a result still resolves with valid JSON, the literal null.
CommandResult answer_null(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return std::string("null");
}

// Reads the `request` record and calls `handler` with it.
template <class T, class Handler>
CommandResult with_request(std::string_view name, const nlohmann::json& args, Handler handler) {
  // The record lives in this frame and the handler gets a reference to it, so the handler must not
  // keep that reference beyond its call.
  auto request = read_request<T>(name, args);
  if (!request) return std::unexpected(request.error());
  return handler(*request);
}

// The size must match the number of rows: a row too many does not compile, while one too few
// leaves an entry with an empty name and a null `run`. The flag in each row picks the thread, so a
// command that waits on a server belongs with false, or it would hold up the caller.
constexpr std::array<Command, 13> kCatalogue{{
    {"read_user_identity_command", true,
     [](const Context& c, std::string_view, const nlohmann::json&) -> CommandResult {
       return answer_record(login::read_user_identity_command(c.app));
     }},
    {"save_user_identity_command", true,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<login::SaveUserIdentityRequest>(name, args, [&](const auto& request) {
         return answer_null(login::save_user_identity_command(c.app, request));
       });
     }},
    {"delete_user_identity_command", true,
     [](const Context& c, std::string_view, const nlohmann::json&) -> CommandResult {
       return answer_null(login::delete_user_identity_command(c.app));
     }},
    {"check_server_health_command", false,
     [](const Context& c, std::string_view, const nlohmann::json&) -> CommandResult {
       // The health result is written out whatever it says, so a bad state reaches the page as a
       // resolved value and not as a rejection.
       return json::write_compact(utils::check_server_health(c.api_base_url));
     }},
    {"send_otp_command", false,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<login::SendOtpRequest>(name, args, [&](const auto& request) {
         return answer_record(login::send_otp(c.api_base_url, request));
       });
     }},
    {"verify_otp_command", false,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<login::VerifyOtpRequest>(name, args, [&](const auto& request) {
         return answer_record(login::verify_otp(c.api_base_url, request));
       });
     }},
    {"submit_loyalty_command", false,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<loyalty::SubmitLoyaltyRequest>(name, args, [&](const auto& request) {
         return answer_record(loyalty::submit_loyalty(c.app, c.api_base_url, request));
       });
     }},
    {"get_tools_command", false,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<tools::GetToolsRequest>(name, args, [&](const auto& request) {
         // The handler's result is passed on without `answer_record`, since it is already in the
         // form of a command result.
         return tools::get_tools_command(c.app, request);
       });
     }},
    {"get_releases_command", false,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<tools::GetReleasesRequest>(name, args, [&](const auto& request) {
         return tools::get_releases_command(c.app, request);
       });
     }},
    {"get_local_tool_by_prefix_command", false,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<tools::GetLocalToolByPrefixRequest>(
           name, args, [&](const auto& request) {
             return tools::get_local_tool_by_prefix_command(c.app, request);
           });
     }},
    {"check_tool_installed_command", true,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<tools::CheckToolInstalledRequest>(
           name, args, [&](const auto& request) -> CommandResult {
             auto version = tools::check_tool_installed_command(c.app, request);
             // No version gives null, and a version such as 1.2.0 is quoted into a JSON string, so
             // the page can tell the two apart.
             if (!version) return std::string("null");
             std::string out;
             json::append_quoted(out, *version);
             return out;
           });
     }},
    {"install_from_server_command", false,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<tools::InstallFromServerRequest>(name, args, [&](const auto& request) {
         return answer_null(tools::install_from_server_command(c.app, request));
       });
     }},
    {"uninstall_tool_command", true,
     [](const Context& c, std::string_view name, const nlohmann::json& args) -> CommandResult {
       return with_request<tools::UninstallToolRequest>(name, args, [&](const auto& request) {
         return answer_null(tools::uninstall_tool_command(c.app, request));
       });
     }},
}};

// Runs one command; a handler's exception becomes a rejection so that the call is still answered.
CommandResult run_command(const Command& command, const Context& context,
                          const nlohmann::json& args) {
  // Covers the reading of the arguments as well as the handler. On a task's thread an exception
  // that got out would end the whole process.
  try {
    return command.run(context, command.name, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command_at(std::string_view api_base_url, const shell::AppHandle& app,
                         CommandRuntime& runtime, CommandCall call) {
  const Command* command = nullptr;
  for (const auto& entry : kCatalogue) {
    if (entry.name == call.name) command = &entry;
  }
  // An unknown name gives false without calling `answer`.
  if (command == nullptr) return false;

  // Copies the application handle and the URL, so that the context can be moved into a task that
  // outlasts this call.
  Context context{app, std::string(api_base_url)};
  if (command->direct) {
    // The answer is given before this function returns, and the calling thread is busy until the
    // handler is done.
    call.answer(run_command(*command, context, call.args));
    return true;
  }
  // Shared, so that the call can still be answered when no task can be started.
  auto answer = std::make_shared<std::function<void(CommandResult)>>(std::move(call.answer));
  // The task owns its context and arguments. The bare `command` pointer stays valid because the
  // table has static storage.
  bool started = runtime.spawn([command, context = std::move(context), args = std::move(call.args),
                                answer]() { (*answer)(run_command(*command, context, args)); });
  // A refused task never ran, so this is the call's only answer. The context and arguments have
  // been moved away by now, which is why the text uses just the table entry. The function still
  // returns true, since the name was known.
  if (!started) {
    (*answer)(
        std::unexpected("could not start a task for command `" + std::string(command->name) + "`"));
  }
  return true;
}

// Uses the base URL from the build settings; the form above takes any other.
bool dispatch_command(const shell::AppHandle& app, CommandRuntime& runtime, CommandCall call) {
  return dispatch_command_at(build_settings::kApiBaseUrl, app, runtime, std::move(call));
}

}  // namespace jorv::lib
