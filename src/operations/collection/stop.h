#pragma once
// The program's request that running footage collections end: set once when the program is
// quitting, so that a collection still copying gives up and undoes what it did, while one already
// exchanging its folders finishes.
//
// Thread safety: both functions may be called from any thread.

namespace jorv::operations {

// Asks every running and later collection to stop before its commit.
void request_collections_stop();

// Whether stopping has been asked for.
bool collections_stopping();

}  // namespace jorv::operations
