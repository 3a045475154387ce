#pragma once
// The signals that ask a program to end (SIGTERM from a logout or `kill`, SIGINT from Ctrl+C in a
// terminal, SIGHUP from a closed terminal) are taken on the main loop, which ends the program as
// Quit does. The handler itself only wakes the loop: the first signal writes a byte to a pipe that
// the loop watches. Once the program is ending (from the first signal, Quit or anything else that
// calls `note_ending`), any of them ends the process at once, also while the main thread is held
// up in the work of ending.
//
// Thread safety: `catch_ending_signals` is called once, on the main thread, before the loop runs;
// `note_ending` from any thread; the handler runs on whichever thread the kernel picks.

#include <expected>
#include <string>

namespace jorv::shell {

// Installs the handler for SIGTERM, SIGINT and SIGHUP, except for a signal that was ignored when
// the program started (`nohup`, a background job of a shell without job control), which stays
// ignored. Gives the read end of the pipe, non-blocking and closed on exec, that becomes readable
// once a signal asks the program to end.
std::expected<int, std::string> catch_ending_signals();

// Reads what the handler wrote; gives the first signal's number, or 0 when nothing was there.
int take_ending_signal(int fd);

// From now on any of the three signals ends the process at once, with the signal's own status.
void note_ending();

}  // namespace jorv::shell
