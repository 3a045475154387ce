#pragma once
// A record is checked before it is acted on: it names only absolute paths, and as working folders
// only the id-named folders that its collection makes beside or inside its targets, so that a
// record written by anyone else makes the start remove or move nothing of theirs.
//
// Thread safety: pure functions.

#include <expected>
#include <string>

#include "operations/collection/record.h"

namespace jorv::operations {

// Fails with the reason when the record of the collection `id` names anything its collection
// would not have made.
std::expected<void, std::string> check_record(const CollectionRecord& record,
                                              const std::string& id);

}  // namespace jorv::operations
