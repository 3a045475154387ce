#include "lib/run.h"
#include "ws/allocator_tuning.h"

int main(int argc, char** argv) {
  // Before any thread: the allocator's arena limit is settled once threads have made arenas.
  jorv::ws::tune_allocator();
  return jorv::lib::run(argc, argv);
}
