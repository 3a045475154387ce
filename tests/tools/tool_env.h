#pragma once
// A throw-away HOME, TMPDIR and data directory for the tool tests, with helpers to write the
// catalog cache and the stored identity and to make small trees and archives.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace jorv::tools::testing {

namespace stdfs = std::filesystem;

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const stdfs::path& p, const std::string& data) {
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every entry below `root` by relative path: file contents, "<dir>" for folders, "<link>" and
// "<fifo>" for links (not followed) and FIFOs (not opened).
inline std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string& entry = out[stdfs::relative(e.path(), root).string()];
    if (e.is_symlink()) {
      entry = "<link>";
    } else if (e.is_fifo()) {
      entry = "<fifo>";
    } else {
      entry = e.is_directory() ? "<dir>" : slurp(e.path());
    }
  }
  return out;
}

struct CachedTool {
  std::string name;
  std::string prefix;
  std::string icon = "wand";
};

// One catalog record as the vendor sends it and the cache holds it.
inline std::string tool_json(const CachedTool& t) {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x20) {
        // Control characters (a NUL among them) go out as JSON escapes.
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(c >> 4) & 15];
        out += kHex[c & 15];
        continue;
      }
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  return R"({"purchased":true,"id":"id-)" + t.prefix + R"(","name":)" + quote(t.name) +
         R"(,"description":"A tool","icon":)" + quote(t.icon) +
         R"(,"price":29,"version":"1.2.0","latestReleaseDate":null,"prefix":)" + quote(t.prefix) +
         "}";
}

inline std::string tools_json(const std::vector<CachedTool>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ",";
    out += tool_json(tools[i]);
  }
  return out + "]";
}

class ToolEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    char pattern[] = "/tmp/jorv-tools-XXXXXX";
    root_ = ::mkdtemp(pattern);
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    stdfs::create_directories(home_);
    stdfs::create_directories(tmp_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(root_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(root_, ec);
  }

  stdfs::path data_dir() const { return home_ / ".local" / "share" / "Jorv Studio" / "App"; }
  stdfs::path cache_path() const { return data_dir() / "void.json"; }
  void write_cache(const std::vector<CachedTool>& tools) { spit(cache_path(), tools_json(tools)); }
  void write_identity(const std::string& token) {
    spit(data_dir() / "razur.json",
         R"({"user_id":"u-1","email":"a@b.c","token":")" + token + R"("})");
  }
  stdfs::path cep_dir(const std::string& name) const {
    return home_ / "Library" / "Application Support" / "Adobe" / "CEP" / "extensions" / name;
  }
  stdfs::path plugin_dir() const {
    return home_ / "Library" / "Application Support" / "Adobe" / "Common" / "Plug-ins" / "7.0" /
           "MediaCore" / "Jorv Studio";
  }

  // Runs a shell command in `dir`; fails the test when it fails.
  void sh(const stdfs::path& dir, const std::string& command) {
    const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }

  shell::AppHandle app_{nullptr, "co.jorvstudio.main"};
  stdfs::path root_, home_, tmp_;
};

}  // namespace jorv::tools::testing
