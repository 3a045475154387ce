/*
 * Finds the file the program runs from, reads back its command line and replaces the process by a
 * new run. `current_arguments` falls back on the executable's path when it has no command line to
 * read, and `restart_program` ends in execv, so a success never returns to the caller. A path that
 * can't be found comes back empty.
 */
#include "shell/updater/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "support/fs/descriptors.h"
#include "support/fs/fs.h"

namespace jorv::shell::updater {

std::filesystem::path current_executable() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') {
    return appimage;
  }
#if defined(__APPLE__)
  uint32_t size = 0;
  // Without a buffer this call only stores the size needed, the closing NUL included, which is why
  // the path is cut at its NUL below.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(path.find('\0'));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? std::filesystem::path(path) : canonical;
#else
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  // A replaced executable shows as "<path> (deleted)"; the path now names the new file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
#endif
}

std::vector<std::string> current_arguments() {
  std::vector<std::string> args;
#if !defined(__APPLE__)
  auto cmdline = fs::read_bytes("/proc/self/cmdline");
  if (cmdline) {
    std::size_t start = 0;
    // Each argument ends in a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b".
    while (start < cmdline->size()) {
      std::size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      args.emplace_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
  }
#endif
  if (args.empty()) args.push_back(current_executable().string());
  return args;
}

std::expected<void, std::string> restart_program(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from `args` and `name`, which must live until execv. The two extra places
  // are for the name, used when `args` is empty, and the closing null.
  argv.reserve(args.size() + 2);
  std::string name = executable.string();
  if (args.empty()) argv.push_back(name.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new program binds the same port and takes the same locks: nothing of this one may live on
  // in it.
  fs::close_on_exec_beyond_standard();
  ::execv(executable.c_str(), argv.data());
  return std::unexpected("the program could not be restarted: " + fs::error_text(errno));
}

}  // namespace jorv::shell::updater
