#pragma once
// A fresh per-user data location for one test: points XDG_DATA_HOME at a new temporary folder
// and restores the old value afterwards. The program's data directory is then
// `data_dir()` ("<temp>/Jorv Studio/App").

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace jorv::fakes {

class TempDataHome {
 public:
  TempDataHome() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("jorv-data-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (const char* old = ::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~TempDataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  TempDataHome(const TempDataHome&) = delete;
  TempDataHome& operator=(const TempDataHome&) = delete;

  shell::AppHandle app() const { return shell::AppHandle(nullptr, "co.jorvstudio.main"); }
  const std::filesystem::path& root() const { return root_; }
  // Created on demand, as the program does.
  std::filesystem::path data_dir() const {
    auto dir = root_ / "Jorv Studio" / "App";
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

}  // namespace jorv::fakes
