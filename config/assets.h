#pragma once
// The web interface's files as constant data of the executable, and how the app scheme serves them.
// Everything here is immutable and may be used from any thread without locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/phf/perfect_hash.h"

namespace jorv::config {

using phf::PerfectHashMap;

// One embedded file: its path key ("/index.html" or "/assets/<name>") and the whole file as one
// Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> contents;
};

enum class PolicyHashKind { script, style };

// A hash source in the policy's own syntax: "'sha256-<Base64 of the SHA-256 digest>'".
struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::script;
  std::string_view text;
  bool operator==(const PolicyHash&) const = default;
};

// The hash sources that apply to one page only.
struct PageHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

struct EmbeddedAssetIndex {
  PerfectHashMap<AssetEntry> assets;
  std::span<const PolicyHash> script_hashes;
  PerfectHashMap<PageHashes> page_hashes;
};

// The file's uncompressed bytes, or nothing when the key is absent or its stream does not decode.
std::optional<std::vector<std::uint8_t>> findAsset(const EmbeddedAssetIndex& index,
                                                   std::string_view key);

// Every script hash in stored order, then the hashes of the page's own entry (if any).
std::vector<PolicyHash> policyHashesFor(const EmbeddedAssetIndex& index, std::string_view page_key);

// Every entry in slot order, with its stored (compressed) contents.
std::vector<AssetEntry> listAssets(const EmbeddedAssetIndex& index);

// The origin of the app scheme that serves the page; the page's "'self'".
inline constexpr std::string_view kAppOrigin = "app://localhost";

// What the app scheme answers for one request.
struct AppResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;  // a MIME type without parameters, e.g. "text/javascript"
  std::string resolved_key;  // the asset key that answered, e.g. "/index.html"
  // The "Content-Security-Policy" header; present only for HTML pages.
  std::optional<std::string> content_security_policy;
};

// Answers a request of the web view on the app scheme. `path` is the request's path as it arrives
// (what follows the origin, without query or fragment, still percent-encoded); `policy` is the
// configured content security policy text. Every request is answered: a path that names no asset
// gets "/index.html".
AppResponse serve_app_request(const EmbeddedAssetIndex& index, std::string_view policy,
                              std::string_view path);

// `policy` with the hashes added: script hashes after the sources of "script-src", style hashes
// after those of "style-src". A directive that receives hashes is created when missing and gains
// "'self'" first when it lacks it; other directives stay exactly as they are.
std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes);

// The MIME type for an asset, from its name and, when the name says nothing, its first bytes.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace jorv::config
