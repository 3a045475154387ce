/*
 * Answers the page's path calls: it takes paths apart, joins and normalizes them, and finds
 * well-known folders. The path arithmetic works on text alone; `resolve` also reads the working
 * directory, and the folder lookup reads the environment. Operations on a single `path` share a
 * wrapper that checks the argument first, those on a list share a joiner, and an error string from
 * any step becomes the call's rejection.
 */
#include "shell/plugins.h"

#include <cstdlib>
#include <filesystem>

#include "shell/plugin_ops.h"

namespace jorv::shell {

using namespace ops;

namespace {

// A well-known folder of the page's path API, by its number there.
std::expected<std::filesystem::path, std::string> base_directory(const AppHandle& app, int which) {
  // Takes the variable only when it holds an absolute path; an unset, empty or relative value
  // gives the fallback. XDG_CACHE_HOME=`cache`, for example, still yields `.cache` below the home
  // folder.
  auto env_or = [](const char* name, const std::filesystem::path& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::filesystem::path(value) : fallback;
  };
  const char* home_env = std::getenv("HOME");
  // Checked before the number is looked at, so even the temporary folder, which need not lie below
  // home, requires an absolute HOME.
  if (home_env == nullptr || home_env[0] != '/') return std::unexpected("no home folder");
  const std::filesystem::path home = home_env;
  const auto config = env_or("XDG_CONFIG_HOME", home / ".config");
  const auto data = env_or("XDG_DATA_HOME", home / ".local" / "share");
  const auto cache = env_or("XDG_CACHE_HOME", home / ".cache");
  switch (which) {
    case 2:  // cache
      return cache;
    case 3:  // config
      return config;
    case 4:  // data
    case 5:  // local data
      return data;
    case 6:  // documents
      return home / "Documents";
    case 7:  // downloads
      return home / "Downloads";
    case 12:  // temporary files
      return env_or("TMPDIR", "/tmp");
    case 13:  // the application's configuration
      return config / app.identifier();
    case 14:  // the application's data
    case 15:  // the application's local data
      return data / app.identifier();
    case 16:  // the application's cache
      return cache / app.identifier();
    case 17:  // the application's logs
      return data / app.identifier() / "logs";
    case 18:  // desktop
      return home / "Desktop";
    case 21:  // home
      return home;
    default:
      return std::unexpected("unknown path");
  }
}

}  // namespace

Plugin path_plugin() {
  Plugin path;
  path.name = "path";
  auto path_op = [](std::function<Reply(const std::filesystem::path&, const Json&)> run) {
    return sync_op([run](const AppHandle&, const Json& args) -> Reply {
      auto given = string_arg(args, "path");
      if (!given) return std::unexpected(given.error());
      return run(*given, args);
    });
  };
  path.operations["basename"] =
      path_op([](const std::filesystem::path& p, const Json& args) -> Reply {
        // `/a/b/` has no filename because of its trailing slash, so the name is taken from its
        // parent path `/a/b` and is `b`. The root has no name either way and is rejected.
        std::string name =
            p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
        if (name.empty()) return std::unexpected("the path has no final component");
        std::string ext = args.value("ext", "");
        // The strict size test keeps a name that is nothing but the extension: `.txt` with ext
        // `.txt` stays whole, while `b.txt` becomes `b`.
        if (!ext.empty() && name.ends_with(ext) && name.size() > ext.size()) {
          name.resize(name.size() - ext.size());
        }
        return name;
      });
  path.operations["dirname"] = path_op([](const std::filesystem::path& p, const Json&) -> Reply {
    // Drops a trailing slash first; otherwise the parent of `/a/b/` would come out as `/a/b`
    // instead of `/a`. A bare name such as `a` and the root are rejected below.
    std::filesystem::path trimmed = p.has_filename() ? p : p.parent_path();
    if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) {
      return std::unexpected("the path has no parent");
    }
    return trimmed.parent_path().string();
  });
  path.operations["extname"] = path_op([](const std::filesystem::path& p, const Json&) -> Reply {
    std::string ext = p.extension().string();
    // A leading dot alone starts no extension, so `.profile` is rejected; `a.tar.gz` gives `gz`.
    if (ext.empty()) return std::unexpected("the path has no extension");
    return ext.substr(1);
  });
  path.operations["is_absolute"] =
      path_op([](const std::filesystem::path& p, const Json&) -> Reply { return p.is_absolute(); });
  path.operations["normalize"] = path_op([](const std::filesystem::path& p, const Json&) -> Reply {
    std::string normal = p.lexically_normal().string();
    return normal.empty() ? "." : normal;
  });
  auto paths_arg = [](const Json& args) -> std::expected<std::filesystem::path, std::string> {
    auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) {
      return std::unexpected("missing or invalid argument `paths`");
    }
    std::filesystem::path joined;
    for (const Json& part : *paths) {
      if (!part.is_string()) return std::unexpected("invalid argument `paths`");
      // An absolute part replaces what was joined before it: `a`, `/b`, `c` gives `/b/c`.
      joined /= part.get<std::string>();
    }
    return joined;
  };
  path.operations["join"] = sync_op([paths_arg](const AppHandle&, const Json& args) -> Reply {
    auto joined = paths_arg(args);
    if (!joined) return std::unexpected(joined.error());
    std::string normal = joined->lexically_normal().string();
    return normal.empty() ? "." : normal;
  });
  path.operations["resolve"] = sync_op([paths_arg](const AppHandle&, const Json& args) -> Reply {
    auto joined = paths_arg(args);
    if (!joined) return std::unexpected(joined.error());
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    // By the same rule an absolute `joined` replaces the working directory, so only relative paths
    // are anchored to it.
    return (cwd / *joined).lexically_normal().string();
  });
  path.operations["resolve_directory"] =
      sync_op([](const AppHandle& app, const Json& args) -> Reply {
        auto directory = args.find("directory");
        if (directory == args.end() || !directory->is_number_integer()) {
          return std::unexpected("missing or invalid argument `directory`");
        }
        auto base = base_directory(app, directory->get<int>());
        if (!base) return std::unexpected(base.error());
        std::filesystem::path rest = args.value("path", "");
        // Normalizing before the test catches climbs hidden in the middle: `a/../../b` becomes
        // `../b` and is refused, while `a/../b` becomes `b` and passes.
        if (rest.is_absolute() || rest.lexically_normal().string().starts_with("..")) {
          return std::unexpected("the path must stay inside its folder");
        }
        // Appending an empty path would put a trailing slash on the folder, hence the separate
        // case.
        return (rest.empty() ? *base : *base / rest).lexically_normal().string();
      });
  return path;
}

}  // namespace jorv::shell
