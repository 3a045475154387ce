// Installs a large single plug-in file from a loopback server and reports the growth of this
// process's resident memory (peak during the installation against the resident size before).
// The server runs in a child process, so its buffers do not count. For reference, the same body
// is then fetched whole into memory, as the download did before it was streamed.
//
//   install_memory [MiB] [folders]   (defaults 300 and 100000; the goal is a growth under 64 MiB)
//
// Needs twice the size free below TMPDIR (or /tmp): the download and the installed copy.
//
// Then the removal row: a folder of `folders` sibling folders, each holding one small file, is
// removed by the program's folder removal and, built again the same way, by `rm -rf`; the same
// for a copy against `cp -r`. Medians of three rounds, side by side; the goal is at most 1.5 times
// the peer's time.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proc_status.h"
#include "shell/app_handle.h"
#include "support/fs/fs.h"
#include "support/http/http.h"
#include "tools/installer.h"

namespace {

using jorv::bench::status_kib;

constexpr long kMiB = 1024 * 1024;

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Serves every connection with one reply: a file of `size` bytes named Big.aex.
[[noreturn]] void serve(int listener, long size) {
  std::string chunk(kMiB, 'j');
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"Big.aex\"\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    bool ok = send_all(fd, reply.data(), reply.size());
    for (long left = size; ok && left > 0; left -= kMiB) {
      ok = send_all(fd, chunk.data(), static_cast<std::size_t>(std::min(left, kMiB)));
    }
    ::close(fd);
  }
}

// Runs `work` and gives the peak resident size during it over the resident size before, in MiB.
template <typename Work>
double growth_mib(Work work, double* seconds) {
  // Writing 5 resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  work();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

// `folders` sibling folders below `root`, each with one small file.
void make_wide_tree(const std::filesystem::path& root, long folders) {
  std::filesystem::create_directories(root);
  for (long i = 0; i < folders; ++i) {
    const auto dir = root / ("d" + std::to_string(i));
    ::mkdir(dir.c_str(), 0755);
    const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, "x", 1);
      ::close(fd);
    }
  }
}

template <typename Work>
double seconds_of(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours against the peer, three rounds; prints the rows, true when the removal is within 1.5x. The
// two removals take trees built alike, one after the other, and go first in turn.
bool wide_rows(const std::filesystem::path& root, long folders) {
  std::vector<double> ours_remove, rm, ours_copy, cp;
  bool ok = true;
  const auto ours = root / "ours";
  const auto peer = root / "peer";
  auto shell = [&](const std::string& line) { ok = std::system(line.c_str()) == 0 && ok; };
  for (int round = 0; round < 3; ++round) {
    make_wide_tree(ours, folders);
    make_wide_tree(peer, folders);
    ::sync();
    ours_copy.push_back(
        seconds_of([&] { ok = jorv::fs::copy_tree(ours, root / "ours-copy") && ok; }));
    cp.push_back(seconds_of(
        [&] { shell("cp -r '" + ours.string() + "' '" + (root / "peer-copy").string() + "'"); }));
    shell("rm -rf '" + (root / "ours-copy").string() + "' '" + (root / "peer-copy").string() + "'");
    ::sync();
    auto remove_ours = [&] {
      ours_remove.push_back(seconds_of([&] { ok = jorv::fs::remove_dir_all(ours) && ok; }));
    };
    auto remove_peer = [&] {
      rm.push_back(seconds_of([&] { shell("rm -rf '" + peer.string() + "'"); }));
    };
    if (round % 2 == 0) {
      remove_ours();
      remove_peer();
    } else {
      remove_peer();
      remove_ours();
    }
  }
  if (!ok) {
    std::fprintf(stderr, "the wide-tree rows failed\n");
    return false;
  }
  const double remove_ratio = median(ours_remove) / median(rm);
  const double copy_ratio = median(ours_copy) / median(cp);
  std::printf(
      "removal of %ld sibling folders (1 file each)\t%.2f s\trm -rf %.2f s\tratio %.2f"
      "\tgoal <= 1.5\t%s\n",
      folders, median(ours_remove), median(rm), remove_ratio, remove_ratio <= 1.5 ? "yes" : "NO");
  std::printf("copy of %ld sibling folders (1 file each)\t%.2f s\tcp -r %.2f s\tratio %.2f\n",
              folders, median(ours_copy), median(cp), copy_ratio);
  return remove_ratio <= 1.5;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
  const long folders = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
  const long size = mib * kMiB;

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const pid_t server = ::fork();
  if (server == 0) serve(listener, size);
  ::close(listener);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/jorv-install-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::create_directories(root / "tmp");
  const auto data_dir = root / "home" / ".local" / "share" / "Jorv Studio" / "App";
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "void.json")
      << R"([{"purchased":true,"id":"b","name":"Big","description":"","icon":"box","price":0,)"
         R"("version":"1.0.0","latestReleaseDate":null,"prefix":"BIG"}])";

  const jorv::shell::AppHandle app{nullptr, "co.jorvstudio.main"};
  double install_seconds = 0, memory_seconds = 0;
  std::string failure;
  const double install_growth = growth_mib(
      [&] {
        auto done = jorv::tools::install_from_server(app, "BIG", base);
        if (!done) failure = done.error();
      },
      &install_seconds);
  std::size_t held = 0;
  const double memory_growth = growth_mib(
      [&] {
        auto reply = jorv::http::send({.url = base + "/whole"});
        if (reply) held = reply->body.size();
      },
      &memory_seconds);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  const bool wide_ok = wide_rows(root / "wide-rows", folders);
  std::filesystem::remove_all(root);
  if (!failure.empty()) {
    std::fprintf(stderr, "installation failed: %s\n", failure.c_str());
    return 1;
  }
  std::printf("install of a %ld MiB file\t%.2f s\tresident memory +%.1f MiB\tgoal < +64 MiB\t%s\n",
              mib, install_seconds, install_growth, install_growth < 64 ? "yes" : "NO");
  std::printf("reference: the body held whole (%zu MiB)\t%.2f s\tresident memory +%.1f MiB\n",
              held / kMiB, memory_seconds, memory_growth);
  return install_growth < 64 && wide_ok ? 0 : 2;
}
