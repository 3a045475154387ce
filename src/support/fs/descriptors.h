#pragma once
// Descriptors that end with the program: sockets made and accepted close-on-exec from the start,
// and the step before an exec that keeps whatever else is open (a library's own included) from
// passing to the program started.
//
// Thread safety: free functions without shared state; callable from any thread.
// `close_on_exec_beyond_standard` is async-signal-safe, for a child between fork and exec.

#include <expected>

#include "support/fs/unique_fd.h"

namespace jorv::fs {

// A socket as socket(2) makes it, close-on-exec. Fails with the system's error number, whose
// kind decides what the caller does next.
std::expected<unique_fd, int> open_socket(int domain, int type, int protocol);

// A second descriptor for what `fd` refers to, close-on-exec as dup(2) never makes it; none, with
// errno set, on failure.
unique_fd duplicate(int fd);

// The next connection waiting on the listening socket `listener`, close-on-exec and non-blocking.
// Fails with the system's error number: EAGAIN when none is waiting.
std::expected<unique_fd, int> accept_connection(int listener);

// Marks every descriptor but standard input, output and error close-on-exec, so that an exec
// passes on those three only. False when the descriptors could not all be listed.
bool close_on_exec_beyond_standard() noexcept;

}  // namespace jorv::fs
