#pragma once
// The command dispatcher: the page's named commands, each run directly on the calling thread or
// as a task of the command runtime, answered exactly once with a JSON text or a rejection text.
//
// Thread safety: `dispatch_command` is meant for the main thread (direct commands run there);
// answers of task commands arrive on the task's own thread.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/command_runtime.h"
#include "shell/app_handle.h"

namespace jorv::lib {

// A resolved call carries the result's JSON text ("null" for no value); a rejected one the text.
using CommandResult = std::expected<std::string /*JSON text*/, std::string /*rejection text*/>;

struct CommandCall {
  std::string name;
  nlohmann::json args;                        // the JSON object of arguments
  std::function<void(CommandResult)> answer;  // called exactly once, from any thread
};

// True when the name is in the catalogue (the call is then answered now or later), false
// otherwise (the caller then rejects with `command_not_found_text(name)`); `call.answer` is not
// called in that case.
bool dispatch_command(const shell::AppHandle& app, CommandRuntime& runtime, CommandCall call);

// As `dispatch_command`, with the vendor API's base address given in place of the configured one
// for the commands of this program's vendor client (tests point it at a fake server).
bool dispatch_command_at(std::string_view api_base_url, const shell::AppHandle& app,
                         CommandRuntime& runtime, CommandCall call);

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);

}  // namespace jorv::lib
