#pragma once
// How the process's allocator is set for the bridge's traffic. The limits are process-wide and
// glibc fixes its arena count once a few threads have made arenas of their own, so the program
// sets them before it starts any thread; the bridge sets them again for programs that run it alone.

#include <cstddef>

namespace jorv::ws {

// After a message this large its buffers are given back, and the allocator is asked to return
// the freed pages to the system: glibc keeps large freed blocks in its arenas otherwise.
inline constexpr std::size_t kLargeBuffer = 1024 * 1024;

// The allocator arenas of the whole process, which the bridge's threads share with the window's.
inline constexpr int kArenas = 16;

// Blocks of kLargeBuffer and more are mapped and given back when freed, and at most kArenas arenas
// are made. Takes full effect only when called before the process starts its threads.
void tune_allocator();

}  // namespace jorv::ws
