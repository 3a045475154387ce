#include "ws/allocator_tuning.h"

#include <malloc.h>

namespace jorv::ws {

void tune_allocator() {
#if defined(__GLIBC__)
  // Messages and replies of a MiB and more come and go with their connections. glibc serves such
  // blocks from its arenas once a large block has been freed (its threshold for mapping them
  // grows), and keeps them there after they are freed, so that memory held for a moment stays
  // held; mapped, they are given back when freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer));
  // Threads come and go in bursts (the file work's, the window's, the web view's), and glibc would
  // give each of them an arena of its own, up to eight per core, keeping what is freed in each: a
  // few shared arenas hold less after a burst. glibc settles its limit when the ninth arena is
  // made, so a later call changes nothing.
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace jorv::ws
