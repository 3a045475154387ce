#include "shell/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/fs/fs.h"

namespace jorv::shell {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected("the single-instance socket path is too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (out.size() < kMaxMessage) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Connects and hands over; false when nobody listens there.
std::expected<bool, std::string> hand_over(const sockaddr_un& address, const SecondLaunch& self) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fs::error_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return std::unexpected(fs::error_text(err));
  }
  nlohmann::json message = {{"args", self.args}, {"cwd", self.cwd}};
  write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ::shutdown(fd, SHUT_WR);
  read_all(fd);  // the running instance closes once it has the message
  ::close(fd);
  return true;
}

}  // namespace

struct SingleInstanceAccess {
  static std::unique_ptr<SingleInstanceListener> make(int fd, std::filesystem::path path,
                                                      std::function<void(SecondLaunch)> cb) {
    return std::unique_ptr<SingleInstanceListener>(
        new SingleInstanceListener(fd, std::move(path), std::move(cb)));
  }
};

std::filesystem::path single_instance_socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / (identifier + ".sock");
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / (identifier + "-" + std::to_string(::getuid()) + ".sock");
}

std::expected<SingleInstanceOutcome, std::string> acquire_single_instance(
    const std::filesystem::path& path, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_second) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  // Two starts at the same moment: the loser of the bind race finds the winner on its next try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto handed = hand_over(*address, self);
    if (!handed) return std::unexpected(handed.error());
    if (*handed) return SingleInstanceOutcome{nullptr, true};

    // Nobody listens: a socket file left by a crashed run is stale.
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fs::error_text(errno));
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    int bind_err = errno;
    ::umask(old_mask);
    if (bound != 0) {
      ::close(fd);
      if (bind_err == EADDRINUSE) continue;
      return std::unexpected(fs::error_text(bind_err));
    }
    if (::listen(fd, 8) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fs::error_text(err));
    }
    auto listener = SingleInstanceAccess::make(fd, path, std::move(on_second));
    return SingleInstanceOutcome{std::move(listener), false};
  }
  return std::unexpected("another instance is starting at the same moment");
}

SingleInstanceListener::SingleInstanceListener(int fd, std::filesystem::path path,
                                               std::function<void(SecondLaunch)> on_second)
    : fd_(fd), path_(std::move(path)), on_second_(std::move(on_second)) {
  thread_ = std::thread([this] { loop(); });
}

SingleInstanceListener::~SingleInstanceListener() { close(); }

void SingleInstanceListener::close() {
  if (fd_ < 0) return;
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

void SingleInstanceListener::loop() {
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    bool same_user =
        ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
    std::string text = same_user ? read_all(client) : std::string();
    ::close(client);
    if (!same_user) continue;
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) continue;
    SecondLaunch launch;
    if (auto args = message.find("args"); args != message.end() && args->is_array()) {
      for (const auto& arg : *args) {
        if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
      }
    }
    if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string()) {
      launch.cwd = cwd->get<std::string>();
    }
    if (on_second_) on_second_(std::move(launch));
  }
}

}  // namespace jorv::shell
