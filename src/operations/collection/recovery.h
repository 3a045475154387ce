#pragma once
// Settles the footage collections that a crash, a kill or a quit cut short, from their records:
// at the program's start, for a record whose collection's process has ended; in the background,
// as soon as it ends, for one still held; and before a new collection of the same place.
//
// Thread safety: all functions may be called from any thread; a record is settled by whoever
// holds its lock, one at a time.

#include <expected>
#include <string>
#include <vector>

#include "operations/collection/places.h"

namespace jorv::operations {

// Settles every unfinished collection whose record lies in this user's collections folder (the
// per-user data directory's "collections"). A record still held by its process is settled by a
// background thread once that process lets it go. A record that cannot be acted on yet (its
// places moved away with its working folders) or at all (it names what the program never makes,
// or no stamp that proves where its working folders stand) stays, and the log says so once.
// Working folders found where the collection made them are never left hidden, also where nothing
// proves their places unchanged (by_name.h).
void settle_unfinished_collections();

// Settles every unfinished record, other than `own_id`'s, that names a folder meeting one of
// `places`, waiting a while for one whose process still holds it; fails when such a record is
// still held after that.
std::expected<void, std::string> settle_collections_meeting(const std::vector<Place>& places,
                                                            const std::string& own_id);

}  // namespace jorv::operations
