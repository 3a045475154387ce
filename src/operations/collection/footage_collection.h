#pragma once
// The places a footage collection writes to, staged so that nothing the user has changes before
// the whole collection has succeeded: the new footage folder is built beside the old one (or, for
// a folder that is a mount's root and cannot be exchanged, in a hidden folder inside it), and
// files bound for folders outside it wait in a hidden folder inside each of those. The collection's
// record names every staging folder from the moment it is made and every exchange before the
// first is made, so that the program's next start can settle a collection cut short (moves.h):
// nothing else ever removes them. Collections whose folders meet run one after the other, and a
// collection first settles an earlier one of its places that a crash left unsettled.
//
// Thread safety: a FootageCollection belongs to one request on one thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "operations/collection/moves.h"
#include "operations/collection/places.h"
#include "operations/collection/record.h"

namespace jorv::operations {

// One folder that receives an asset's files.
class TargetFolder {
 public:
  // Names the folder for the caller's bookkeeping: two targets with one id are one folder.
  const std::string& id() const { return id_; }
  // Whether something stands at `name` in the folder (links followed), there before the
  // collection or brought by it.
  bool holds(const std::string& name) const;
  // Copies `from` to `name` in the folder (contents and permission bits), replacing what the
  // collection brought there before; gives where the bytes went, to be undone on failure, or none
  // when the source was that file itself and was left as it is.
  std::expected<std::optional<std::string>, std::string> copy_in(const std::string& from,
                                                                 const std::string& name);

 private:
  friend class FootageCollection;
  std::string id_;
  // Where the copies go: the folder itself inside a staged footage folder, else a staging folder
  // inside the outside folder `outside_`.
  std::string write_to_;
  std::optional<std::string> outside_;
  std::vector<std::string> staged_order_;
  std::unordered_set<std::string> staged_;
};

class FootageCollection {
 public:
  // Prepares the collection into the footage folder at `place` (its parent exists): writes its
  // record and makes its staging folder. Nothing the user has is touched.
  static std::expected<std::unique_ptr<FootageCollection>, std::string> begin(
      const std::string& place);
  ~FootageCollection();
  FootageCollection(const FootageCollection&) = delete;
  FootageCollection& operator=(const FootageCollection&) = delete;

  // Waits until no collection that arrived earlier holds or waits for the footage folder or a
  // folder that one of `internal_paths` leads to (or one inside or around them), then holds them
  // until the collection ends. Fails when the program is quitting meanwhile.
  std::expected<void, std::string> hold_places(const std::vector<std::string>& internal_paths);

  // The folder for files whose sub-folder is `internal_path` ("" the footage folder itself), made
  // with its missing parents when nothing stands there.
  std::expected<TargetFolder*, std::string> target(const std::string& internal_path);

  // Puts everything in place: the new footage folder first, then the outside files, each by
  // exchanging names, so that at every moment each place holds its old or its new entry. What
  // was replaced goes once every exchange is made, unless it changed meanwhile: then it is shown
  // beside its place. On failure every place gets its old entry back. An old footage folder that
  // cannot be removed whole (a mount or an immutable entry inside) fails it before any exchange.
  std::expected<void, std::string> commit();

  // Removes everything staged; nothing the user has is touched.
  void abandon();

 private:
  FootageCollection(std::string place, CollectionJournal journal)
      : place_(std::move(place)), journal_(std::move(journal)) {}

  std::optional<std::string> inside_part(const std::string& internal_path) const;
  std::expected<void, std::string> plan_commit();
  SaveRecord save_record();

  std::string place_;
  CollectionJournal journal_;
  CollectionRecord record_;
  std::optional<PlaceQueue::Hold> hold_;
  // Set when the footage folder is a mount's root and is changed inside.
  bool in_place_ = false;
  std::string root_;
  // The footage folder as it stood once the places were held, and its parent.
  std::optional<EntryId> footage_id_;
  std::optional<EntryId> parent_id_;
  std::string name_;
  std::unordered_map<std::string, TargetFolder*> by_internal_path_;
  std::unordered_map<std::string, std::unique_ptr<TargetFolder>> inside_;
  std::unordered_map<std::string, std::unique_ptr<TargetFolder>> outside_;
  // Outside folders in the order first met, by their canonical path.
  std::vector<TargetFolder*> outside_order_;
  bool settled_ = false;
};

}  // namespace jorv::operations
