#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "support/fs/fs.h"

namespace jorv::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 1 << 20;
// Clients held at once; more wait in the backlog until one ends or times out.
constexpr std::size_t kMaxClients = 32;

constexpr char kAcknowledgement = '\x06';

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why a folder with this information may not hold the socket, or nothing when only this user can
// reach into it.
std::optional<std::string> folder_fault(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return std::string("it is not a folder");
  if (info.st_uid != ::geteuid()) return std::string("it belongs to another user");
  if ((info.st_mode & 077) != 0) {
    return "other users may use it (mode " + mode_text(info.st_mode) + ")";
  }
  return std::nullopt;
}

// The same for the folder at `folder` itself, never a link's target.
std::optional<std::string> folder_fault(const std::filesystem::path& folder) {
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0) return fs::error_text(errno);
  return folder_fault(info);
}

// Makes the socket's folder when it is missing, checks that it is this user's alone (another user
// who could create or replace the socket there could take the arguments of every start) and opens
// it: the socket is then made and removed in the folder that was checked.
std::expected<fs::unique_fd, std::string> open_private_folder(const std::filesystem::path& folder) {
  auto refused = [&](const std::string& fault) {
    return std::unexpected("the single-instance folder " + folder.string() +
                           " is not used: " + fault);
  };
  // The cache folder below the home folder may not exist yet on a fresh account.
  if (folder.has_parent_path()) (void)fs::create_dir_all(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("the single-instance folder " + folder.string() +
                           " cannot be made: " + fs::error_text(errno));
  }
  if (auto fault = folder_fault(folder)) return refused(*fault);
  fs::unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refused(fs::error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return refused(fs::error_text(errno));
  if (auto fault = folder_fault(info)) return refused(*fault);
  return fd;
}

// Where the socket is: its folder, held open, its name there, and an address that reaches it.
struct SocketPlace {
  fs::unique_fd folder;
  std::string name;
  std::filesystem::path path;
  sockaddr_un address{};
};

bool fill_address(sockaddr_un& address, const std::string& text) {
  if (text.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::expected<SocketPlace, std::string> socket_place(const std::filesystem::path& path) {
  SocketPlace place;
  place.path = path;
  place.name = path.filename().string();
  std::filesystem::path folder = path.parent_path();
  auto opened = open_private_folder(folder.empty() ? "." : folder);
  if (!opened) return std::unexpected(opened.error());
  place.folder = std::move(*opened);
  if (fill_address(place.address, path.native())) return place;
#if defined(__linux__)
  // A path longer than a socket address holds is reached through the open folder.
  if (fill_address(place.address,
                   "/proc/self/fd/" + std::to_string(place.folder.get()) + "/" + place.name)) {
    return place;
  }
#endif
  return std::unexpected("the single-instance socket path is too long: " + path.string());
}

// What stands at the socket's place; none when nothing does.
std::optional<struct stat> look_at(const SocketPlace& place) {
  struct stat info;
  if (::fstatat(place.folder.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return info;
}

std::string another_account_text(const SocketPlace& place, uid_t uid) {
  return "the single-instance socket " + place.path.string() + " belongs to another account (uid " +
         std::to_string(uid) + ")";
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events`; false when the deadline passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd item{fd, events, 0};
    int n = ::poll(&item, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call on `fd` reports the failure
  }
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class HandOver {
  handed,     // a running instance took the message and acknowledged it
  nobody,     // nothing listens at the path
  no_answer,  // something listens but did not take the message in time
  gone,       // the listener closed before it acknowledged the message (it is ending)
};

std::expected<HandOver, std::string> hand_over(const SocketPlace& place, const SecondLaunch& self,
                                               std::chrono::milliseconds time_out) {
  const auto deadline = Clock::now() + time_out;
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(fs::error_text(errno));
  const int fd = socket.get();
  const auto* address = reinterpret_cast<const sockaddr*>(&place.address);
  for (;;) {
    if (::connect(fd, address, sizeof place.address) == 0) break;
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) return HandOver::nobody;
    if (err == EINTR) continue;
    if (err == EACCES) {
      // Only a socket of another account is closed to this one in a folder of its own.
      if (auto info = look_at(place); info && info->st_uid != ::geteuid()) {
        return std::unexpected(another_account_text(place, info->st_uid));
      }
      return std::unexpected(fs::error_text(err));
    }
    if (err == EINPROGRESS) {
      if (!wait_for(fd, POLLOUT, deadline)) return HandOver::no_answer;
      socklen_t size = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      if (err == 0) break;
      if (err == ENOENT || err == ECONNREFUSED) return HandOver::nobody;
      return std::unexpected(fs::error_text(err));
    }
    if (err != EAGAIN) return std::unexpected(fs::error_text(err));
    // The listener's backlog is full: try again until the time-out.
    if (remaining_ms(deadline) == 0) return HandOver::no_answer;
    ::poll(nullptr, 0, 10);
  }

  // The arguments and the working directory go only to a process of this same user.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return std::unexpected(fs::error_text(errno));
  }
  if (peer.uid != ::geteuid()) return std::unexpected(another_account_text(place, peer.uid));

  nlohmann::json message = {{"args", self.args}, {"cwd", self.cwd}};
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      if (!wait_for(fd, POLLOUT, deadline)) return HandOver::no_answer;
    } else if (errno != EINTR) {
      // Closed before it had the whole message: that is no acknowledgement.
      return HandOver::gone;
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Only the acknowledgement counts: an end or a reset without it is an instance that is ending.
  char byte = 0;
  for (;;) {
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n > 0) return byte == kAcknowledgement ? HandOver::handed : HandOver::gone;
    if (n == 0) return HandOver::gone;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return HandOver::gone;
    if (!wait_for(fd, POLLIN, deadline)) return HandOver::no_answer;
  }
}

// One connection of a later start, read as its bytes come.
struct Client {
  int fd;
  Clock::time_point deadline;
  std::string text;
};

// Reads what `client` has sent so far: true when it has ended its message, false to wait for
// more; none when the connection is to be dropped.
std::optional<bool> read_some(Client& client) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return std::nullopt;
    }
    if (client.text.size() + static_cast<std::size_t>(n) > kMaxMessage) return std::nullopt;
    client.text.append(buffer, static_cast<std::size_t>(n));
  }
}

// None for a message that is not a JSON object, which is ignored.
std::optional<SecondLaunch> read_launch(const std::string& text) {
  SecondLaunch launch;
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  if (auto args = message.find("args"); args != message.end() && args->is_array()) {
    for (const auto& arg : *args) {
      if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
    }
  }
  if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string()) {
    launch.cwd = cwd->get<std::string>();
  }
  return launch;
}

// The lock file beside a socket: "<stem>.lock" for "<stem>.sock".
std::string lock_name(const std::string& socket_name) {
  std::string_view stem = socket_name;
  if (stem.ends_with(".sock")) stem.remove_suffix(5);
  return std::string(stem) + ".lock";
}

// Takes the lock beside the place's socket without waiting: none when another process holds it.
// The file is made in the folder that was checked to be this user's alone, so no other account
// can hold it.
std::expected<std::optional<fs::unique_fd>, std::string> try_lock(const SocketPlace& place) {
  const std::string name = lock_name(place.name);
  fs::unique_fd fd(::openat(place.folder.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  auto refused = [&](const std::string& fault) {
    return std::unexpected("the single-instance lock " +
                           (place.path.parent_path() / name).string() + " is not used: " + fault);
  };
  if (!fd) return refused(fs::error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return refused(fs::error_text(errno));
  if (!S_ISREG(info.st_mode)) return refused("it is not a file");
  if (info.st_uid != ::geteuid()) return refused("it belongs to another user");
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return std::optional<fs::unique_fd>(std::move(fd));
    if (errno == EWOULDBLOCK) return std::optional<fs::unique_fd>();
    if (errno != EINTR) return refused(fs::error_text(errno));
  }
}

// Replaces whatever dead socket stands at the place by a listening one; with the place's lock held,
// so no other start does the same at the same time. Gives the listening socket.
std::expected<int, std::string> listen_at(const SocketPlace& place) {
  // Nobody listens: a socket file left by a crashed run is taken over, but nothing else.
  if (auto info = look_at(place)) {
    if (S_ISDIR(info->st_mode)) {
      return std::unexpected("a folder is at the single-instance socket's place: " +
                             place.path.string());
    }
    if (info->st_uid != ::geteuid()) {
      return std::unexpected(another_account_text(place, info->st_uid));
    }
    ::unlinkat(place.folder.get(), place.name.c_str(), 0);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fs::error_text(errno));
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&place.address), sizeof place.address);
  int err = errno;
  ::umask(old_mask);
  if (bound == 0 && ::listen(fd, 8) == 0) return fd;
  if (bound == 0) err = errno;
  ::close(fd);
  return std::unexpected(fs::error_text(err));
}

}  // namespace

struct SingleInstanceAccess {
  // With every place's lock in hand: listens in each place, or fails as the first place fails.
  static std::expected<SingleInstanceOutcome, std::string> take_over(
      std::vector<SocketPlace>& places, std::vector<fs::unique_fd>& locks,
      std::function<void(SecondLaunch)> on_second, std::chrono::milliseconds time_out) {
    std::vector<SingleInstanceListener::Bound> bound;
    for (std::size_t i = 0; i < places.size(); ++i) {
      SocketPlace& place = places[i];
      SingleInstanceListener::Bound b;
      auto listening = listen_at(place);
      if (listening) {
        b.fd = *listening;
        if (auto info = look_at(place)) {
          b.dev = info->st_dev;
          b.ino = info->st_ino;
        }
      } else if (i == 0) {
        for (auto& made : bound) ::close(made.fd);
        return std::unexpected(listening.error());
      }
      // Another place only helps starts find this one; where no socket can be made its lock is
      // still held, so that no start there runs beside this one.
      b.folder_fd = place.folder.release();
      b.name = place.name;
      b.lock_fd = locks[i].release();
      bound.push_back(std::move(b));
    }
    return SingleInstanceOutcome{std::unique_ptr<SingleInstanceListener>(new SingleInstanceListener(
                                     std::move(bound), std::move(on_second), time_out)),
                                 false};
  }
};

std::expected<std::vector<std::filesystem::path>, std::string> single_instance_socket_paths(
    const std::string& identifier) {
  std::vector<std::filesystem::path> paths;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && !folder_fault(runtime)) {
    paths.push_back(std::filesystem::path(runtime) / (identifier + ".sock"));
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
#if defined(__APPLE__)
    std::filesystem::path cache = std::filesystem::path(home) / "Library" / "Caches";
#else
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path cache = cache_home != nullptr && cache_home[0] == '/'
                                      ? std::filesystem::path(cache_home)
                                      : std::filesystem::path(home) / ".cache";
#endif
    paths.push_back(cache / (identifier + ".instance") / (identifier + ".sock"));
  }
  if (paths.empty()) {
    return std::unexpected(
        std::string("the single-instance folder cannot be placed: no home folder"));
  }
  return paths;
}

std::expected<std::filesystem::path, std::string> single_instance_socket_path(
    const std::string& identifier) {
  auto paths = single_instance_socket_paths(identifier);
  if (!paths) return std::unexpected(paths.error());
  return paths->front();
}

std::expected<SingleInstanceOutcome, std::string> acquire_single_instance(
    const std::filesystem::path& path, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_second, std::chrono::milliseconds time_out) {
  return acquire_single_instance(std::vector<std::filesystem::path>{path}, self,
                                 std::move(on_second), time_out);
}

std::expected<SingleInstanceOutcome, std::string> acquire_single_instance(
    const std::vector<std::filesystem::path>& paths, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_second, std::chrono::milliseconds time_out) {
  if (paths.empty()) return std::unexpected(std::string("no place for the single-instance socket"));
  std::vector<SocketPlace> places;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto place = socket_place(paths[i]);
    if (place) {
      places.push_back(std::move(*place));
    } else if (i == 0) {
      return std::unexpected(place.error());
    }
  }
  // Two starts at the same moment, or a start while the instance ends or another takes over from a
  // crashed one: whoever holds a lock is about to listen, or has just stopped, so the start looks
  // again until the time-out.
  auto deadline = Clock::now() + time_out;
  // An instance that turns a start away is quitting and holds its locks until its last work is
  // done: the start waits for it longer, but never without bound.
  bool ending_seen = false;
  for (;;) {
    for (const SocketPlace& place : places) {
      auto handed = hand_over(place, self, time_out);
      if (!handed) return std::unexpected(handed.error());
      if (*handed == HandOver::handed) return SingleInstanceOutcome{nullptr, true};
      if (*handed == HandOver::gone && !ending_seen) {
        ending_seen = true;
        deadline = std::max(deadline, Clock::now() + kEndingWait);
      }
      if (*handed == HandOver::no_answer) {
        return std::unexpected(
            "another instance is running but is not responding: nothing answered at " +
            place.path.string() + " within " + std::to_string(time_out.count()) + " ms");
      }
    }
    std::vector<fs::unique_fd> locks;
    for (const SocketPlace& place : places) {
      auto lock = try_lock(place);
      if (!lock) return std::unexpected(lock.error());
      if (!*lock) break;
      locks.push_back(std::move(**lock));
    }
    if (locks.size() == places.size()) {
      return SingleInstanceAccess::take_over(places, locks, std::move(on_second), time_out);
    }
    locks.clear();
    if (Clock::now() >= deadline) {
      if (ending_seen) {
        return std::unexpected("another instance is ending but still holds " +
                               places.front().path.string() + " after " +
                               std::to_string(kEndingWait.count()) + " ms");
      }
      return std::unexpected("another instance is starting or ending at the same moment at " +
                             places.front().path.string());
    }
    ::poll(nullptr, 0, 10);
  }
}

SingleInstanceListener::SingleInstanceListener(std::vector<Bound> bound,
                                               std::function<void(SecondLaunch)> on_second,
                                               std::chrono::milliseconds time_out)
    : bound_(std::move(bound)), on_second_(std::move(on_second)), time_out_(time_out) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = wake[0];
    wake_write_ = wake[1];
  }
  thread_ = std::thread([this] { loop(); });
}

SingleInstanceListener::~SingleInstanceListener() { close(); }

void SingleInstanceListener::close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    release_names();
  }
  if (wake_write_ >= 0) {
    char stop = 1;
    (void)!::write(wake_write_, &stop, 1);
  }
  // Shutting the listening sockets down also wakes the thread, should the pipe be missing.
  for (const Bound& b : bound_) {
    if (b.fd >= 0) ::shutdown(b.fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  for (Bound& b : bound_) {
    for (int* end : {&b.fd, &b.folder_fd}) {
      if (*end >= 0) ::close(*end);
      *end = -1;
    }
  }
  for (int* end : {&wake_read_, &wake_write_}) {
    if (*end >= 0) ::close(*end);
    *end = -1;
  }
}

void SingleInstanceListener::refuse() {
  // From here on no start is told that it was handed over: it tries again until `close`.
  std::lock_guard lock(stop_mutex_);
  stopping_ = true;
}

void SingleInstanceListener::release_names() {
  if (names_released_) return;
  names_released_ = true;
  for (Bound& b : bound_) {
    // The name goes before the lock, so that a start from now on finds nobody and takes over at
    // once; a later instance's socket in its place is left alone.
    struct stat info;
    if (b.fd >= 0 && ::fstatat(b.folder_fd, b.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        info.st_dev == b.dev && info.st_ino == b.ino) {
      ::unlinkat(b.folder_fd, b.name.c_str(), 0);
    }
    if (b.lock_fd >= 0) ::close(b.lock_fd);
    b.lock_fd = -1;
  }
}

bool SingleInstanceListener::refusing() {
  std::lock_guard lock(stop_mutex_);
  return stopping_;
}

void SingleInstanceListener::acknowledge(const std::vector<int>& clients) {
  std::lock_guard lock(stop_mutex_);
  if (stopping_) return;
  for (int fd : clients) (void)!::send(fd, &kAcknowledgement, 1, MSG_NOSIGNAL);
}

void SingleInstanceListener::loop() {
  // Every client is read as its bytes come, so that one that stalls holds up nobody else.
  std::vector<Client> clients;
  std::vector<pollfd> items;
  bool stopping = false;
  while (!stopping) {
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (const Client& client : clients) next = std::min(next, client.deadline);
    items.clear();
    items.push_back({wake_read_, POLLIN, 0});
    for (const Bound& b : bound_) {
      items.push_back({clients.size() < kMaxClients ? b.fd : -1, POLLIN, 0});
    }
    const std::size_t first_client = items.size();
    for (const Client& client : clients) items.push_back({client.fd, POLLIN, 0});
    int wait = next == Clock::time_point::max() ? -1 : remaining_ms(next);
    if (::poll(items.data(), items.size(), wait) < 0 && errno != EINTR) break;
    if (items[0].revents != 0) break;

    std::vector<SecondLaunch> launches;
    // Clients whose launch is taken; they are acknowledged once it has been passed on.
    std::vector<int> taken;
    std::vector<int> ended;
    now = Clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      std::optional<bool> done = false;
      if (items[first_client + i].revents != 0) done = read_some(client);
      if (done == true) {
        if (auto launch = read_launch(client.text)) {
          launches.push_back(std::move(*launch));
          taken.push_back(client.fd);
        }
      }
      if (done != false || client.deadline <= now) {
        ended.push_back(client.fd);
        client.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& client) { return client.fd < 0; });

    for (std::size_t i = 0; i < bound_.size(); ++i) {
      const short events = items[1 + i].revents;
      if ((events & (POLLHUP | POLLERR)) != 0) stopping = true;
      if ((events & POLLIN) == 0) continue;
      int fd = ::accept4(bound_[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
            peer.uid == ::geteuid()) {
          clients.push_back({fd, Clock::now() + time_out_, {}});
        } else {
          ::close(fd);
        }
      } else if (errno == EINVAL) {
        stopping = true;  // shut down
      }
    }
    // A launch that comes in as the instance ends is not acknowledged and comes back elsewhere.
    if (on_second_ && !refusing()) {
      for (SecondLaunch& launch : launches) on_second_(std::move(launch));
    }
    acknowledge(taken);
    for (int fd : ended) ::close(fd);
  }
  for (const Client& client : clients) ::close(client.fd);
}

}  // namespace jorv::shell
