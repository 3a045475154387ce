#pragma once
// The key-value store facility: JSON files in the per-application data folder, opened by the page
// and addressed by a resource id afterwards. Granted to the page, which never calls it.
//
// Thread safety: every operation locks the collection; callable from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell.h"

namespace jorv::shell {

class StoreCollection {
 public:
  explicit StoreCollection(std::filesystem::path base) : base_(std::move(base)) {}

  // Opens (or finds) the store of `path`, a relative path below the base folder, and gives its id.
  // An existing file is read; `defaults` fill a store whose file does not exist yet.
  std::expected<std::uint64_t, std::string> load(const std::string& path,
                                                 const nlohmann::json& defaults);
  std::optional<std::uint64_t> find(const std::string& path);

  // Runs one of the per-store operations ("set", "get", "has", "delete", "clear", "reset", "keys",
  // "values", "entries", "length", "reload", "save") on store `rid`; the result is the JSON answer.
  std::expected<nlohmann::json, std::string> apply(std::string_view operation, std::uint64_t rid,
                                                   const nlohmann::json& args);

 private:
  struct Store {
    std::filesystem::path file;
    nlohmann::json defaults;
    nlohmann::json values;  // an object
  };
  std::expected<std::filesystem::path, std::string> resolve(const std::string& path) const;

  std::filesystem::path base_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Store> stores_;
};

// The "store" plug-in with its fourteen operations, over files in the app's data folder.
Plugin store_plugin();

}  // namespace jorv::shell
