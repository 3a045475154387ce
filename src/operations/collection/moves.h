#pragma once
// The exchanges of a footage collection, made and settled from its record alone, so that the
// collection itself and the program's start after a crash follow one rule: only what is provably
// the collection's own and unchanged since the collection made or moved it is exchanged or
// removed, and a new entry leaves its place only when its old entry goes back there. What cannot
// be proved stays where the user sees it (leftovers.h).
//
// Thread safety: free functions without shared state; one caller per collection.

#include <expected>
#include <functional>
#include <string>

#include "operations/collection/record.h"

namespace jorv::operations {

// Makes one exchange of a commit: the new entry at `from` takes the place `to`, whose old entry
// goes to `from` in one step, or to `aside` where the file system has no exchange; with no new
// entry, the old one only moves from `to` to `from`. On failure nothing of it was made.
std::expected<void, std::string> make_move(const MovePaths& move, bool fresh);

enum class Settle {
  undo,     // every place the collection changed gets its old entry back
  forward,  // every exchange not yet made is made where its place is unchanged
};

// Rewrites the record (the phase changes before old entries are removed).
using SaveRecord = std::function<void(const CollectionRecord&)>;

// Settles the collection `id`: exchanges as `how` says, removes the old entries (forward) or the
// new ones (undo) that are unchanged, shows everything else beside its place, and removes the
// staging folders. An earlier form's record is only shown. True when nothing of the collection is
// left hidden and its record can go.
bool settle_collection(CollectionRecord& record, const std::string& id, Settle how,
                       const SaveRecord& save);

}  // namespace jorv::operations
