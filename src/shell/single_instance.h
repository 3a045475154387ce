#pragma once
// One running instance per user: the first start listens on a Unix socket in a folder that only
// this user may enter; a later start connects, checks that the listener runs as the same user,
// hands over its arguments and working directory and ends. Needs no session bus and works the
// same on macOS.
//
// A start counts as handed over only when the running program acknowledges its message with one
// byte. A connection that ends without it (the instance is ending) is tried again, and a socket
// that nobody listens on any more is taken over, so that no start is lost.
//
// Neither side waits for ever on the other: the running program drops a client that has not sent
// a whole message within the time-out, and a start that gets no acknowledgement within it fails:
// something listens, so an instance runs but does not respond (stopped, or hung), and a second
// one beside it would leave two. Only a socket that nobody listens on is taken over.
//
// The running instance holds a lock beside each of its sockets, a file in the same private folder,
// for as long as it takes starts. A start becomes the running instance only with every lock in
// hand, so of several starts after a crash exactly one replaces the dead socket, and the others
// hand over to it. Nobody waits on a lock: a start that finds one held looks for the listener
// again, until the time-out.
//
// An instance that is quitting stops acknowledging at once, but keeps its sockets and locks until
// its last work is done, so that no new instance runs beside it in the same folders. A start that
// it turns away looks again, for up to `kEndingWait`, and becomes the running instance once the
// ending one has let go.
//
// A start may know more than one place (the runtime folder, and the cache folder that a start
// without one uses): it looks in all of them, and the running instance listens in all of them, so
// that starts with and without the runtime folder find each other.
//
// Thread safety: the listener calls the callback on its own thread, one launch at a time.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jorv::shell {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

inline constexpr std::chrono::milliseconds kHandOverTimeOut{2000};
// How long a start waits for an instance that is quitting to let go. Its quit hooks may hold it
// that long: the program's bridge waits up to 10 s for its file work to finish, and a little more
// covers the hooks around it.
inline constexpr std::chrono::milliseconds kEndingWait{12000};

// $XDG_RUNTIME_DIR/<identifier>.sock when that folder is this user's alone, else
// <cache>/<identifier>.instance/<identifier>.sock below the user's home ($XDG_CACHE_HOME or
// ~/.cache; ~/Library/Caches on macOS): never a name in a shared folder, which another account
// could take first, nor in <cache>/<identifier>, which the web engine makes open to everyone. The
// folder is made, and checked, at acquiring. Fails when no home folder is known.
std::expected<std::filesystem::path, std::string> single_instance_socket_path(
    const std::string& identifier);

// Every place a start of the same user may use: the runtime folder's socket when that folder is
// usable, then the one below the home folder when a home folder is known (never empty on success).
std::expected<std::vector<std::filesystem::path>, std::string> single_instance_socket_paths(
    const std::string& identifier);

class SingleInstanceListener {
 public:
  ~SingleInstanceListener();  // stops listening and removes the socket files
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

  // Stops listening, removes the socket files and lets the locks go now (before the process ends
  // or replaces itself).
  void close();

  // Takes no start from now on, for an instance that is ending: a start, connected already or
  // later, is ended without an acknowledgement and waits until `close` lets the names and locks
  // go, then takes over. Returns at once; may be called from any thread, the callback's among them.
  void refuse();

 private:
  friend struct SingleInstanceAccess;
  // One socket the instance listens on.
  struct Bound {
    int fd = -1;
    // The socket's folder, held open, and the socket's name in it.
    int folder_fd = -1;
    std::string name;
    // The socket file as bound, so that `close` removes only that one.
    dev_t dev = 0;
    ino_t ino = 0;
    // The lock beside it, held while the instance takes starts.
    int lock_fd = -1;
  };

  SingleInstanceListener(std::vector<Bound> bound, std::function<void(SecondLaunch)> on_second,
                         std::chrono::milliseconds time_out);
  void loop();
  // Acknowledges launches until `refuse` or `close` begins, never after.
  void acknowledge(const std::vector<int>& clients);
  bool refusing();
  // Removes the socket files and lets the locks go, once; with `stop_mutex_` held.
  void release_names();

  std::vector<Bound> bound_;
  bool closed_ = false;
  std::mutex stop_mutex_;
  bool stopping_ = false;
  bool names_released_ = false;
  // Written to by `close` to wake the listening thread.
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::function<void(SecondLaunch)> on_second_;
  std::chrono::milliseconds time_out_;
  std::thread thread_;
};

struct SingleInstanceOutcome {
  // Set when this start became the running instance.
  std::unique_ptr<SingleInstanceListener> listener;
  // True when another instance runs and has taken this start's arguments.
  bool handed_over = false;
};

// Hands `self` to a running instance, or listens for later starts at `path`. Only processes of the
// same user are heard, and `self` is handed only to a listener of the same user. Fails when the
// socket's folder is not a folder of this user closed to everyone else (it is made with 0700 when
// missing, with its missing parents), when a folder stands at `path`, when the socket there is
// another account's, or when a listener there does not acknowledge within `time_out` (its socket
// is then left alone), or when an instance that turned it away as it ended still holds on after
// `kEndingWait`. A `path` too long for a socket address is reached through its folder's
// descriptor.
std::expected<SingleInstanceOutcome, std::string> acquire_single_instance(
    const std::filesystem::path& path, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_second,
    std::chrono::milliseconds time_out = kHandOverTimeOut);

// The same over several places, tried in order: `self` goes to a listener in any of them, and a
// start that becomes the running instance listens in all of them. The first place must be usable;
// one of the others whose folder cannot be used, or where no socket can be made, is left out.
std::expected<SingleInstanceOutcome, std::string> acquire_single_instance(
    const std::vector<std::filesystem::path>& paths, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_second,
    std::chrono::milliseconds time_out = kHandOverTimeOut);

}  // namespace jorv::shell
