#pragma once
// The shell operations ("plugin:<plug-in>|<operation>") that the page may call, and the check that
// the shell makes for every such call. The program's own commands are never looked up here.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::config {

enum class GrantOrigin { local_page, remote };

struct GrantedOperation {
  GrantOrigin origin = GrantOrigin::local_page;
  std::vector<std::string> remote_patterns;  // used only when origin is remote
  std::vector<std::string>
      window_patterns;  // wildcard patterns; "*" stands for any run of characters
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
};

struct PluginScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantTable {
  std::map<std::string, std::vector<GrantedOperation>> granted;
  std::map<std::string, std::vector<GrantedOperation>> denied;
  std::map<std::uint64_t, PluginScope> operation_scopes;
  std::map<std::string, PluginScope> plugin_scopes;
  bool own_command_check = false;
};

// One plug-in's permission catalogue as the shell ships it: its default set and the operations for
// which it has an allow and a deny permission.
struct PermissionCatalogue {
  std::string default_set_identifier = "default";
  std::vector<std::string> default_permissions;
  std::vector<std::string> operations;
  bool has_scope_permission = false;
};

// The shell's access authority: its sixteen catalogues and the grant.
struct AccessAuthority {
  std::map<std::string, PermissionCatalogue> catalogues;
  GrantTable grants;
};

// The grant of this program: 113 operations of thirteen plug-ins for window "main" on the local
// page, with the URL opener's scope.
GrantTable make_grant_table();
std::map<std::string, PermissionCatalogue> make_permission_catalogues();

// Where a call comes from: the address of the page that made it and the labels of its window and
// web view.
struct ShellCaller {
  std::string page_url;
  std::string window_label;
  std::string webview_label;
};

// True for names of the form "plugin:<plug-in>|<operation>".
bool is_shell_operation(std::string_view name);

// True when `url` is a page served from the app scheme (origin "app://localhost").
bool is_local_page(std::string_view url);

// Wildcard match in which "*" stands for any run of characters (also none).
bool wildcard_match(std::string_view pattern, std::string_view text);

// Admits or refuses one call. Names that are not shell operations (the program's own commands) are
// admitted without a look-up. A shell operation goes ahead only when it is granted and not denied,
// comes from the local page and from a window whose label matches the grant's window patterns;
// "plugin:opener|open_url" must also pass the opener's URL scope with args["url"]. The error is the
// refusal text that the page's call rejects with.
std::expected<void, std::string> admit_shell_call(const GrantTable& table, std::string_view name,
                                                  const ShellCaller& caller,
                                                  const nlohmann::json& args);

}  // namespace jorv::config
