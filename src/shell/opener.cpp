/*
 * Starts other programs for the shell: the one that opens an address and the one that shows a
 * file's place. open_url_command picks the argument list and spawn_detached runs it through two
 * forks, so the started program is not a child of this one. A pipe carries the error number back
 * if the start fails. system_opener binds both into the callbacks of an Opener, while the script
 * at the end sends link clicks from the page to the open_url operation.
 */
#include "shell/opener.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs/descriptors.h"
#include "support/fs/fs.h"

namespace jorv::shell {

std::vector<std::string> open_url_command(const std::string& url,
                                          const std::optional<std::string>& with) {
#if defined(__APPLE__)
  if (with) return {"open", "-a", *with, url};
  return {"open", url};
#else
  if (with) return {*with, url};
  return {"xdg-open", url};
#endif
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("nothing to start");
  // Everything the children touch is prepared before fork: only exec and write run after it.
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the exec attempt. execvp wants a null
  // pointer after the last one.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int report[2];
  // Close-on-exec makes success visible: a working exec closes the write end without a byte sent,
  // so the parent reads end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(fs::error_text(errno));
  pid_t child = ::fork();
  if (child < 0) {
    // Saved first, because the two close calls may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(fs::error_text(err));
  }
  if (child == 0) {
    // The middle process ends at once, so the program never has to reap the opened one.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // A browser outlives the program: whatever is open here, a library's own included, would
      // keep the bridge's port and its connections for as long as the browser runs.
      fs::close_on_exec_beyond_standard();
      ::execvp(args[0], args.data());
      int err = errno;
      [[maybe_unused]] auto written = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild < 0) {
      int err = errno;
      [[maybe_unused]] auto written = ::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // This waits only for the middle process, which exits right after its fork.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  // Blocks until the exec succeeds or fails. The parent's own write end must be closed by now, or
  // end of file would not come.
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means a failed fork or exec; zero bytes mean the program started.
  if (got == sizeof err) return std::unexpected(fs::error_text(err));
  return {};
}

Opener system_opener() {
  Opener opener;
  opener.open_url = [](const std::string& url, const std::optional<std::string>& with) {
    return spawn_detached(open_url_command(url, with));
  };
  opener.reveal_item_in_dir = [](const std::filesystem::path& path) {
#if defined(__APPLE__)
    return spawn_detached({"open", "-R", path.string()});
#else
    // Opens the containing folder: /tmp/a.txt gives /tmp.
    return spawn_detached({"xdg-open", path.parent_path().string()});
#endif
  };
  return opener;
}

// closest("a") lets a click on an image inside a link count. A plain click without the "_blank"
// target is left to the page.
const char* const kLinkOpenerScript = R"js((() => {
  const schemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !link.href) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch { return; }
    if (!schemes.has(url.protocol)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    fetch("ipc://localhost/" + encodeURIComponent("plugin:opener|open_url"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: url.href }),
    }).catch(() => {});
  }, true);
})();)js";

}  // namespace jorv::shell
