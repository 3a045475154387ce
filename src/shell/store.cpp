/*
 * Keeps JSON objects in memory, each tied to one file, and exposes them to the page as plug-in
 * operations. A page first loads a path and gets a number back; the per-store operations then look
 * the store up by that number. Edits touch only the copy in memory: the file is read at load and
 * reload, and written at save alone. Failures travel back as error text through the same answer
 * callback as results.
 */
#include "shell/store.h"

#include "support/fs/fs.h"

namespace jorv::shell {

namespace {

// A JSON null stands for "no file yet" and lets the callers fall back to the defaults. It cannot
// be confused with file content, because a file holding `null` fails the object check below.
std::expected<nlohmann::json, std::string> read_store_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return nlohmann::json();
  auto text = fs::read_text(file);
  if (!text) return std::unexpected(text.error());
  // With exceptions turned off, malformed text gives a discarded value, which is no object either,
  // so the next check catches both cases.
  nlohmann::json values = nlohmann::json::parse(*text, nullptr, false);
  if (!values.is_object()) return std::unexpected("the store file does not hold a JSON object");
  return values;
}

// Copies the string out, so the result does not depend on `args` staying alive.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) {
    return std::unexpected(std::string("missing or invalid argument `") + key + "`");
  }
  return found->get<std::string>();
}

}  // namespace

// Works on the path's text alone and does not look at the disk. `a/b.json` becomes
// `<base>/a/b.json`, while an empty path, `/a.json` and `a/../b.json` are refused.
std::expected<std::filesystem::path, std::string> StoreCollection::resolve(
    const std::string& path) const {
  std::filesystem::path relative(path);
  // The page names files below the data folder only.
  if (path.empty() || relative.is_absolute()) return std::unexpected("invalid store path: " + path);
  for (const auto& part : relative) {
    if (part == "..") return std::unexpected("invalid store path: " + path);
  }
  return base_ / relative;
}

// Gives the id a store already has when its file is open, so that two loads of one path share the
// same values; the second call's `defaults` are then ignored. A file that cannot be read or parsed
// fails the load and uses up no id.
std::expected<std::uint64_t, std::string> StoreCollection::load(const std::string& path,
                                                                const nlohmann::json& defaults) {
  auto file = resolve(path);
  if (!file) return std::unexpected(file.error());
  // Held from the search to the insertion, so that two simultaneous loads of one path cannot open
  // it twice.
  std::lock_guard lock(mutex_);
  for (const auto& [rid, store] : stores_) {
    if (store.file == *file) return rid;
  }
  auto values = read_store_file(*file);
  if (!values) return std::unexpected(values.error());
  // Defaults that are no object are replaced by an empty one, since `values` must stay an object
  // for the keyed operations.
  nlohmann::json initial = defaults.is_object() ? defaults : nlohmann::json::object();
  // The defaults are not merged into an existing file: a key missing there stays missing. They are
  // kept with the store for `reset` and `reload`.
  Store store{*file, initial, values->is_null() ? initial : *values};
  std::uint64_t rid = next_rid_++;
  stores_.emplace(rid, std::move(store));
  return rid;
}

// Opens nothing: a path that is invalid and one that was not loaded both give no id.
std::optional<std::uint64_t> StoreCollection::find(const std::string& path) {
  auto file = resolve(path);
  if (!file) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& [rid, store] : stores_) {
    if (store.file == *file) return rid;
  }
  return std::nullopt;
}

// Runs the whole operation under the lock, file access included, so a save or reload never
// interleaves with an edit.
std::expected<nlohmann::json, std::string> StoreCollection::apply(std::string_view operation,
                                                                  std::uint64_t rid,
                                                                  const nlohmann::json& args) {
  std::lock_guard lock(mutex_);
  auto found = stores_.find(rid);
  if (found == stores_.end()) return std::unexpected("the store was not loaded");
  Store& store = found->second;
  nlohmann::json& values = store.values;
  if (operation == "set") {
    auto key = string_arg(args, "key");
    if (!key) return std::unexpected(key.error());
    // A missing `value` stores null under the key, which `has` still reports as present.
    values[*key] = args.contains("value") ? args["value"] : nlohmann::json();
    return nullptr;
  }
  if (operation == "get" || operation == "has" || operation == "delete") {
    auto key = string_arg(args, "key");
    if (!key) return std::unexpected(key.error());
    auto item = values.find(*key);
    bool exists = item != values.end();
    // The flag beside the value tells a stored null from a missing key: `[null, true]` against
    // `[null, false]`.
    if (operation == "get") return nlohmann::json::array({exists ? *item : nullptr, exists});
    if (operation == "delete" && exists) values.erase(item);
    // For `delete` this tells whether there was something to remove; `item` is no longer valid by
    // then, so only the flag is used.
    return exists;
  }
  if (operation == "clear") {
    values = nlohmann::json::object();
    return nullptr;
  }
  if (operation == "reset") {
    // A copy, so later edits leave the defaults intact for the next reset.
    values = store.defaults;
    return nullptr;
  }
  if (operation == "keys" || operation == "values" || operation == "entries") {
    nlohmann::json out = nlohmann::json::array();
    for (auto item = values.begin(); item != values.end(); ++item) {
      if (operation == "keys") out.push_back(item.key());
      if (operation == "values") out.push_back(item.value());
      if (operation == "entries") out.push_back(nlohmann::json::array({item.key(), item.value()}));
    }
    return out;
  }
  if (operation == "length") return values.size();
  if (operation == "reload") {
    auto reread = read_store_file(store.file);
    if (!reread) return std::unexpected(reread.error());
    // Unsaved edits are dropped here. A failed read returns earlier and leaves the values in
    // memory as they were.
    values = reread->is_null() ? store.defaults : *reread;
    return nullptr;
  }
  if (operation == "save") {
    // The path may name subfolders that do not exist yet, and a first save may come before the
    // data folder is there.
    if (auto made = fs::create_dir_all(store.file.parent_path()); !made) {
      return std::unexpected(made.error());
    }
    if (auto written = fs::replace_file(store.file, values.dump(2)); !written) {
      return std::unexpected(written.error());
    }
    return nullptr;
  }
  return std::unexpected("Command " + std::string(operation) + " not found");
}

Plugin store_plugin() {
  // The data folder is known once the application runs, so the collection is made at first use.
  struct State {
    std::mutex mutex;
    std::unique_ptr<StoreCollection> stores;
  };
  // Shared by the handlers below, each of which holds a copy of `stores`; the collection lives as
  // long as the last of them.
  auto state = std::make_shared<State>();
  auto stores = [state](const AppHandle& app) -> std::expected<StoreCollection*, std::string> {
    std::lock_guard lock(state->mutex);
    if (!state->stores) {
      auto base = app.app_data_dir();
      // Nothing is stored on failure, so the next operation asks for the folder again.
      if (!base) return std::unexpected(base.error());
      state->stores = std::make_unique<StoreCollection>(*base);
    }
    return state->stores.get();
  };

  Plugin plugin;
  plugin.name = "store";
  plugin.operations["load"] = [stores](const AppHandle& app, const nlohmann::json& args,
                                       Answer answer) {
    auto collection = stores(app);
    if (!collection) return answer(std::unexpected(collection.error()));
    auto path = string_arg(args, "path");
    if (!path) return answer(std::unexpected(path.error()));
    nlohmann::json defaults = nlohmann::json::object();
    if (auto options = args.find("options"); options != args.end() && options->is_object()) {
      if (auto given = options->find("defaults"); given != options->end()) defaults = *given;
    }
    auto rid = (*collection)->load(*path, defaults);
    if (!rid) return answer(std::unexpected(rid.error()));
    answer(json_text(*rid));
  };
  plugin.operations["get_store"] = [stores](const AppHandle& app, const nlohmann::json& args,
                                            Answer answer) {
    auto collection = stores(app);
    if (!collection) return answer(std::unexpected(collection.error()));
    auto path = string_arg(args, "path");
    if (!path) return answer(std::unexpected(path.error()));
    auto rid = (*collection)->find(*path);
    // An unopened store is answered with null, not with an error.
    answer(rid ? json_text(*rid) : std::string("null"));
  };
  for (const char* operation : {"set", "get", "has", "delete", "clear", "reset", "keys", "values",
                                "entries", "length", "reload", "save"}) {
    // Copied into each handler, which needs its own operation name long after this loop has ended.
    std::string name = operation;
    plugin.operations[name] = [stores, name](const AppHandle& app, const nlohmann::json& args,
                                             Answer answer) {
      auto collection = stores(app);
      if (!collection) return answer(std::unexpected(collection.error()));
      auto rid = args.find("rid");
      // Ids start at 1 and count up, so a negative number, a fraction or a string is refused
      // before the lookup.
      if (rid == args.end() || !rid->is_number_unsigned()) {
        return answer(std::unexpected("missing or invalid argument `rid`"));
      }
      auto result = (*collection)->apply(name, rid->get<std::uint64_t>(), args);
      if (!result) return answer(std::unexpected(result.error()));
      answer(json_text(*result));
    };
  }
  return plugin;
}

}  // namespace jorv::shell
