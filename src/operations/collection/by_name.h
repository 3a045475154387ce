#pragma once
// A collection's working folders that a start finds where the collection made them, but whose
// places nothing proves unchanged (a drive mounted again whose file system keeps no identity, a
// folder the user replaced): they are the collection's by the id in their names, and nothing
// they hold stays hidden. An entry goes into its place only where that place is empty, which
// destroys nothing; everything else is shown beside its place. Nothing is exchanged or removed.
//
// Thread safety: free functions without shared state; one caller per collection.

#include <string>

#include "operations/collection/record.h"

namespace jorv::operations {

// Empties the working folders of the record's folder `i` as above; `finishing`: the collection
// had begun its commit, so an empty place takes the new entry before the old one. True when
// neither working folder is left.
bool settle_by_name(const CollectionRecord& record, std::size_t i, const std::string& id,
                    bool finishing);

}  // namespace jorv::operations
