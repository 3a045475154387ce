/*
 * Fetches the tool list and a tool's releases with the stored bearer token, and finds single tools
 * by prefix in the list last saved on disk. A fetched list replaces the cache file before it is
 * returned. The prefix lookups read that file anew on each call and send no request, so they
 * depend on a list having been saved earlier. Releases are not cached, so their request either
 * succeeds or returns an error.
 */
#include "tools/catalog.h"

#include "login/data_dir.h"
#include "support/fs/fs.h"
#include "support/http/http.h"
#include "support/json/json.h"
#include "utils/api.h"

namespace jorv::tools {
namespace {

constexpr std::string_view kCacheFile = "void.json";

std::expected<std::vector<Tool>, std::string> read_cache(const std::filesystem::path& path) {
  auto text = fs::read_text(path);
  if (!text) return std::unexpected(text.error());
  return read_tools(*text);
}

std::expected<std::vector<Tool>, std::string> cached_tools(const shell::AppHandle& app) {
  auto dir = login::get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return read_cache(*dir / kCacheFile);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    // The byte must be unsigned before the shift below, or a negative char would index outside
    // kHex. A space becomes %20, and a two-byte UTF-8 letter becomes two such groups.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<std::vector<Tool>, std::string> get_tools(const shell::AppHandle& app,
                                                        std::string_view api_base,
                                                        const http::JsonLimits& limits) {
  // The folder is resolved first because both the fallback and the save need it. A failure here
  // ends the call before a request is sent.
  auto dir = login::get_jorv_studio_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const auto cache = *dir / kCacheFile;

  http::Request request;
  request.url = utils::api_root(api_base) + "/tools";
  // A failed status answers alone; its body is left unread.
  request.read_failed_body = false;
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back(
      {"Authorization", utils::bearer_value(utils::stored_token_or_empty(app))});
  auto reply = http::send(http::bounded(std::move(request), limits));
  if (!reply) {
    // A body cut off after the head is a failure of its own; anything before a reply is the
    // service being out of reach, which the cache answers.
    if (starts_with(reply.error(), "request or response body error")) {
      return std::unexpected(reply.error());
    }
    // If the cache cannot be read either, the caller gets the cache's error and not the one from
    // the request.
    return read_cache(cache);
  }
  // A reply with a failed status is an answer, so its code is returned and the cache is not
  // consulted.
  if (!utils::is_success_status(reply->status)) {
    return std::unexpected(utils::status_error_code(reply->status));
  }
  auto envelope = json::read<utils::ApiResponse<std::vector<Tool>>>(reply->body);
  if (!envelope) return std::unexpected(http::decode_error_text(envelope.error()));
  // Only a reply without data falls back to the cache. An empty list is still data and replaces
  // what was saved.
  if (!envelope->data) return read_cache(cache);

  // Failing to save fails the whole call, though the list has arrived: a list returned from a
  // reply is thus also the one the prefix lookups will read.
  if (auto made = fs::create_dir_all(*dir); !made) return std::unexpected(made.error());
  if (auto written = fs::replace_file(cache, write_tools_pretty(*envelope->data)); !written) {
    return std::unexpected(written.error());
  }
  return std::move(*envelope->data);
}

std::expected<ReleasesResponse, std::string> get_releases(const shell::AppHandle& app,
                                                          std::string_view prefix,
                                                          std::string_view api_base,
                                                          const http::JsonLimits& limits) {
  http::Request request;
  // Encoding keeps the prefix inside its own parameter: "a&b" is sent as "a%26b" and cannot start
  // a second one.
  request.url = utils::api_root(api_base) + "/tools/releases?prefix=" + encode_query_value(prefix);
  request.read_failed_body = false;
  request.headers.push_back(
      {"Authorization", utils::bearer_value(utils::stored_token_or_empty(app))});
  auto reply = http::send(http::bounded(std::move(request), limits));
  if (!reply) return std::unexpected(reply.error());
  if (!utils::is_success_status(reply->status)) {
    return std::unexpected(utils::status_error_code(reply->status));
  }
  auto releases = read_releases_response(reply->body);
  if (!releases) return std::unexpected(http::decode_error_text(releases.error()));
  return std::move(*releases);
}

std::expected<LocalToolInfo, std::string> get_local_tool_by_prefix(const shell::AppHandle& app,
                                                                   std::string_view prefix) {
  auto tools = cached_tools(app);
  if (!tools) return std::unexpected(tools.error());
  for (const auto& tool : *tools) {
    if (tool.prefix == prefix) return LocalToolInfo{tool.name, tool.icon};
  }
  return std::unexpected("Tool not found");
}

std::optional<std::string> get_tool_name_by_prefix(const shell::AppHandle& app,
                                                   std::string_view prefix) {
  auto tools = cached_tools(app);
  // An unreadable cache and an unknown prefix look the same to the caller, unlike in
  // get_local_tool_by_prefix, which returns an error text.
  if (!tools) return std::nullopt;
  for (const auto& tool : *tools) {
    if (tool.prefix != prefix) continue;
    // Callers use the name as one component of a path. The file system ends a path at a NUL, so
    // a name holding one would name another place ("..\0x" is ".."). Hidden names are the
    // installer's own working names beside the tools (".jorv-old-...-<name>"): a tool named so
    // would have another tool's copies taken for its own.
    const std::string& name = tool.name;
    // The view needs its explicit length of 2, as the literal would otherwise end at the NUL. The
    // dot test also covers "." and "..". An unusable name ends the search, so a later tool with
    // the same prefix is not tried.
    if (name.empty() || name.starts_with('.') ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace jorv::tools
