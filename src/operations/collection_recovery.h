#pragma once
// Sets right, at the program's start, the footage collections that a crash, a kill or a quit cut
// short: each place gets its old entry back, or keeps its new one where every exchange of the
// collection was made, and the collection's staging folders and record go.
//
// Thread safety: call once at start, before the bridge takes requests; collections of another
// process that still run are left alone.

namespace jorv::operations {

// Settles every unfinished collection whose record lies in this user's collections folder (the
// per-user data directory's "collections"). Failures are ignored: a record that cannot be settled
// stays for the next start.
void settle_unfinished_collections();

}  // namespace jorv::operations
