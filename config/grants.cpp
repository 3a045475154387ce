/*
 * Holds the list of shell operations the page is granted, turns it into two tables, and decides
 * single calls against the first. make_grant_table and make_permission_catalogues both walk
 * granted_operations, so an operation added there reaches the grant and the catalogue together.
 * admit_shell_call takes a call through the denied entries, then the granted ones, then the URL
 * scope if it opens a URL, and the first check that fails supplies the refusal text. Page
 * addresses, labels and URLs are all compared with wildcard_match, except the local origin, which
 * is_local_page tests exactly.
 */
#include "config/grants.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace jorv::config {
namespace {

struct PluginOperations {
  std::string_view plugin;
  std::vector<std::string_view> operations;
};

// The granted operations by plug-in: the default sets of the nine core parts, the URL opener,
// process control, the key-value store and the updater, plus three window operations that the
// window's default set leaves out (close, set_background_color, start_dragging).
const std::vector<PluginOperations>& granted_operations() {
  // Built once, on the first call. The views point at string literals, so they stay valid for the
  // whole run.
  static const std::vector<PluginOperations> kGranted = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "set_background_color",
        "start_dragging",
        "theme",
        "title"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return kGranted;
}

}  // namespace

GrantTable make_grant_table() {
  GrantTable table;
  // With no web view patterns, the window label alone decides: operation_admits finds no match in
  // an empty list. The label must be exactly "main", as the pattern has no wildcard.
  const GrantedOperation entry{GrantOrigin::local_page, {}, {"main"}, {}, std::nullopt};
  for (const auto& [plugin, operations] : granted_operations()) {
    for (std::string_view op : operations) {
      // The key must be spelled exactly as the caller's name, for example
      // "plugin:window|set_title", because admit_shell_call looks it up as plain text. Underscores
      // therefore stay here, unlike in the permission identifiers.
      table.granted["plugin:" + std::string(plugin) + "|" + std::string(op)] = {entry};
    }
  }
  PluginScope opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    opener.allow.push_back(nlohmann::json{{"url", url}});
  }
  table.plugin_scopes["opener"] = std::move(opener);
  table.own_command_check = false;
  return table;
}

std::map<std::string, PermissionCatalogue> make_permission_catalogues() {
  std::map<std::string, PermissionCatalogue> catalogues;
  std::vector<std::string> core_defaults;
  for (const auto& [plugin, operations] : granted_operations()) {
    // A plug-in outside these four names gets the "core:" prefix, so "window" becomes
    // "core:window" while "store" keeps its name. A new non-core plug-in in the list must be added
    // to this test too.
    const bool core =
        plugin != "opener" && plugin != "process" && plugin != "store" && plugin != "updater";
    const std::string name = core ? "core:" + std::string(plugin) : std::string(plugin);
    PermissionCatalogue& c = catalogues[name];
    for (std::string_view op : operations) {
      std::string id(op);
      // Permission identifiers use hyphens where operations use underscores: "set_icon" is listed
      // as an operation and gives "allow-set-icon".
      std::replace(id.begin(), id.end(), '_', '-');
      c.operations.emplace_back(op);
      c.default_permissions.push_back("allow-" + id);
    }
    if (core) core_defaults.push_back(name + ":default");
  }
  // The window's default set leaves these out; the grant adds them explicitly.
  auto& window = catalogues["core:window"].default_permissions;
  // Must run after the loop above, which adds all three, and must compare the hyphenated form. The
  // operations list keeps them, so they remain known to the catalogue.
  std::erase_if(window, [](const std::string& p) {
    return p == "allow-close" || p == "allow-set-background-color" || p == "allow-start-dragging";
  });
  // Operations that the shell knows and the page is not granted.
  for (const char* op : {"show", "hide", "minimize", "set_title", "set_size", "set_position"}) {
    // Added after the loop so that no matching "allow-" entry enters the default set.
    catalogues["core:window"].operations.emplace_back(op);
  }
  catalogues["core:webview"].operations.emplace_back("print");
  catalogues["opener"].operations.emplace_back("open_path");
  catalogues["opener"].has_scope_permission = true;
  // This entry has no operations of its own; its default set just names those of the core
  // plug-ins, such as "core:window:default".
  catalogues["core"].default_permissions = core_defaults;
  catalogues["http"].operations = {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel",
                                   "fetch_cancel_body"};
  catalogues["autostart"].operations = {"enable", "disable", "is_enabled"};
  // These two are absent from granted_operations, so their default sets are filled here. Being in
  // a default set grants nothing: admit_shell_call reads only the GrantTable.
  for (auto* c : {&catalogues["http"], &catalogues["autostart"]}) {
    for (const auto& op : c->operations) {
      std::string id = op;
      std::replace(id.begin(), id.end(), '_', '-');
      c->default_permissions.push_back("allow-" + id);
    }
  }
  return catalogues;
}

bool is_shell_operation(std::string_view name) { return name.starts_with("plugin:"); }

bool is_local_page(std::string_view url) {
  constexpr std::string_view kOrigin = "app://localhost";
  return url == kOrigin ||
         (url.starts_with(kOrigin) && url.size() > kOrigin.size() &&
          (url[kOrigin.size()] == '/' || url[kOrigin.size()] == '?' || url[kOrigin.size()] == '#'));
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with backtracking to the last "*": linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is a wildcard even when the
    // text has a "*" at that place. It first matches nothing, and mark remembers where its run
    // began.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one more character and matching resumes after it. With "a*c" and
      // "abcc", the star first takes "b"; the first "c" then ends the pattern too early, so the
      // star takes "bc" and the last "c" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so a pattern remainder other than stars is a mismatch. "tel:*" matches
  // "tel:", and an empty pattern matches only empty text.
  return p == pattern.size();
}

namespace {

// The URL with its scheme in lower case, as a URL parser would give it, so that "HTTPS://x" is
// judged like "https://x".
std::string normalised_scheme(std::string_view url) {
  std::string out(url);
  const auto colon = out.find(':');
  // Without a colon there is no scheme to lower and the text stays as it is. Otherwise only the
  // part before the first colon changes, as paths may be case-sensitive.
  if (colon == std::string::npos) return out;
  for (std::size_t i = 0; i < colon; ++i) {
    // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
    // bytes.
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool scope_matches(const std::vector<nlohmann::json>& entries, const std::string& url) {
  // An entry without a string "url" is skipped, and an empty list matches nothing.
  return std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& e) {
    const auto it = e.find("url");
    return it != e.end() && it->is_string() && wildcard_match(it->get<std::string>(), url);
  });
}

bool operation_admits(const GrantedOperation& op, const ShellCaller& caller) {
  // A local-page entry ignores remote_patterns; a remote entry without patterns admits no page.
  if (op.origin == GrantOrigin::local_page) {
    if (!is_local_page(caller.page_url)) return false;
  } else if (std::none_of(op.remote_patterns.begin(), op.remote_patterns.end(),
                          [&](const auto& p) { return wildcard_match(p, caller.page_url); })) {
    return false;
  }
  const bool window_ok =
      std::any_of(op.window_patterns.begin(), op.window_patterns.end(),
                  [&](const auto& p) { return wildcard_match(p, caller.window_label); });
  const bool webview_ok =
      std::any_of(op.webview_patterns.begin(), op.webview_patterns.end(),
                  [&](const auto& p) { return wildcard_match(p, caller.webview_label); });
  // Either label is enough. An entry with both lists empty admits no caller.
  return window_ok || webview_ok;
}

}  // namespace

std::expected<void, std::string> admit_shell_call(const GrantTable& table, std::string_view name,
                                                  const ShellCaller& caller,
                                                  const nlohmann::json& args) {
  if (!is_shell_operation(name)) return {};
  const std::string key(name);

  // Denials come first so that they win over a grant. An entry here refuses only the callers it
  // matches by page and label; others go on to the grant.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    if (std::any_of(denied->second.begin(), denied->second.end(),
                    [&](const auto& op) { return operation_admits(op, caller); })) {
      return std::unexpected(key + " denied");
    }
  }
  const auto granted = table.granted.find(key);
  if (granted == table.granted.end()) return std::unexpected(key + " not allowed");
  if (std::none_of(granted->second.begin(), granted->second.end(),
                   [&](const auto& op) { return operation_admits(op, caller); })) {
    if (!is_local_page(caller.page_url)) {
      return std::unexpected(key + " not allowed on origin " + caller.page_url);
    }
    return std::unexpected(key + " not allowed on window \"" + caller.window_label + "\"");
  }

  if (key == "plugin:opener|open_url") {
    // Arguments that are not an object, lack "url" or hold a non-string there all end in the same
    // refusal.
    const auto url_it = args.is_object() ? args.find("url") : args.end();
    if (url_it == args.end() || !url_it->is_string()) {
      return std::unexpected(std::string("missing required key url"));
    }
    // Only the comparison uses this copy; the refusal below quotes the URL as the page sent it.
    const std::string url = normalised_scheme(url_it->get<std::string>());
    const auto scope = table.plugin_scopes.find("opener");
    // A table without an opener scope refuses every URL, and a deny match overrides an allow
    // match.
    const bool allowed = scope != table.plugin_scopes.end() &&
                         scope_matches(scope->second.allow, url) &&
                         !scope_matches(scope->second.deny, url);
    if (!allowed) {
      return std::unexpected("Not allowed to open url " + url_it->get<std::string>());
    }
  }
  return {};
}

}  // namespace jorv::config
