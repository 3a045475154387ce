#pragma once
// The fonts folders that font copies have written to, remembered in the per-user data directory
// ("font-folders": one small file per folder, holding its absolute path), so that the next start
// can remove the temporaries that a copy cut short by a kill left there: they lie in the user's
// own folders, which no other clean-up of the program visits.
//
// Thread safety: `note_font_copy` from any thread, any number at once; `sweep_font_folders` once
// at start, before the bridge takes requests. Copies of another process of this user that still
// run are left alone: their temporaries are held, and their folders stay remembered.

#include <string>

#include "support/fs/unique_fd.h"

namespace jorv::operations {

// Remembers `folder` (made absolute against the working folder) before a copy writes there, and
// gives a hold to keep until the copy has ended: while any copy holds one, no sweep forgets a
// folder. Failures are ignored (the copy goes on; only its clean-up after a kill is lost): the
// hold is then empty.
fs::unique_fd note_font_copy(const std::string& folder);

// Removes this user's unheld marked copy temporaries from every remembered folder, then forgets
// the folders that hold none any more, or that are gone, unless a copy runs meanwhile. Failures
// are ignored: a folder that cannot be looked at stays remembered for the next start.
void sweep_font_folders();

}  // namespace jorv::operations
