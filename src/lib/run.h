#pragma once

namespace jorv::lib {

// Starts the window shell, runs the event loop on the calling (main) thread and returns the
// process's exit status once the program quits.
int run(int argc, char** argv);

}  // namespace jorv::lib
