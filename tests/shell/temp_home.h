/*
 * Swaps process-wide environment variables on construction and puts them back on destruction, so
 * instances that overlap must be destroyed in the reverse order of their creation.
 */
#pragma once
// A temporary folder that stands in for HOME and the XDG folders during one test.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace jorv::shell::testing {

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/jorv-shell-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
      const char* old = ::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so that the destructor
      // unsets it rather than setting it to "".
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // With the error_code overload a failed removal is dropped; a throw out of a destructor would
    // end the process.
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace jorv::shell::testing
