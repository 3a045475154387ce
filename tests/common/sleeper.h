#pragma once
// A stand-in for a program that keeps running once started (a browser opened for a link): a shell
// that notes its process id and then becomes `sleep`, whose open descriptors are then exactly what
// it was given. The shell itself holds one of its own for a moment, hence the wait for `sleep`.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jorv::test_support {

// The command line of the stand-in, which notes its process id in `pid_file`.
inline std::vector<std::string> sleeper_command(const std::string& pid_file) {
  return {"/bin/sh", "-c", "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 1000",
          pid_file};
}

// The same as the text of a script.
inline std::string sleeper_script(const std::string& pid_file) {
  return "#!/bin/sh\necho $$ > '" + pid_file + ".part' && mv '" + pid_file + ".part' '" + pid_file +
         "' && exec sleep 1000\n";
}

// The process id in `pid_file`; none while there is none.
inline std::optional<pid_t> sleeper_pid(const std::filesystem::path& pid_file) {
  std::ifstream file(pid_file);
  pid_t pid = 0;
  if (file >> pid && pid > 0) return pid;
  return std::nullopt;
}

// The descriptor numbers of the stand-in `pid` once it sleeps as `sleep`, sorted; none when it has
// not within `limit`.
inline std::optional<std::vector<std::string>> sleeper_descriptors(
    pid_t pid, std::chrono::milliseconds limit) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::string comm, stat;
    std::getline(std::ifstream(proc / "comm"), comm);
    std::getline(std::ifstream(proc / "stat"), stat);
    const auto state = stat.rfind(") ");
    if (comm == "sleep" && state != std::string::npos && stat.compare(state + 2, 1, "S") == 0) {
      std::vector<std::string> numbers;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
        numbers.push_back(entry.path().filename().string());
      }
      std::sort(numbers.begin(), numbers.end());
      return numbers;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

}  // namespace jorv::test_support
