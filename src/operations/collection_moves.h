#pragma once
// The exchanges of a footage collection, made, undone and settled from its record alone, so that
// the collection itself on failure and the program's start after a crash do the same thing: each
// place ends with its old entry, or with its new one when every exchange of the collection was
// made.
//
// Thread safety: free functions without shared state; one caller per collection.

#include <optional>
#include <string>
#include <vector>

#include "operations/collection_record.h"

namespace jorv::operations {

// One step of a commit: `from` takes the place of `to`. A replacing step's old entry goes to
// `from` by an exchange in one step, or to `aside` where the file system has none; a clearing step
// only moves `from` (an old entry) to `to`.
struct PlannedMove {
  std::string from;
  std::string to;
  std::string aside;
  std::optional<EntryId> id;  // of the new entry; none for a clearing step
};

// The steps of a record, in the order they are made.
std::vector<PlannedMove> planned_moves(const CollectionRecord& record);

// Makes one step; on failure nothing of it was made.
std::expected<void, std::string> make_move(const PlannedMove& move);

enum class Settle {
  undo,             // every place gets its old entry back
  finish,           // every step was made: the new entries stay
  finish_if_whole,  // the new entries stay where every step was made, else as `undo`
};

// Settles a collection: undoes its steps (last first) or keeps them, then removes its staging
// folders with what they hold: new entries after an undo, replaced ones after a whole commit. A
// staging folder that may hold something of the user's (a step that could not be undone) stays.
// True when the collection is settled and its record can go.
bool settle_collection(const CollectionRecord& record, Settle how);

// The folder beside a staging folder that holds replaced entries where no exchange exists.
std::string aside_folder(const std::string& staging);

}  // namespace jorv::operations
