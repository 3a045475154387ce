#pragma once
// The frames of image sequences, found through listings made once per collection: a sequence of
// thousands of frames, each sent as an asset of its own, costs one listing of its folder and one
// lower-casing per name, not one listing per frame.
//
// Thread safety: a SequenceFrames belongs to one collection on one thread.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace jorv::operations {

// What makes files frames of one sequence: their folder, the stem without its trailing digits
// (the base) and the lower-cased extension.
struct SequenceKey {
  std::string folder;
  std::string base;
  std::string extension;
  // The frame's own name, which is not its own sibling.
  std::string own_name;
};

// The sequence `path` would belong to; none when by its name it can have no siblings (no
// extension, a stem without a trailing digit, text that is not UTF-8, no folder part).
std::optional<SequenceKey> sequence_key(const std::string& path);

class SequenceFrames {
 public:
  // The paths of the other frames of `key`'s sequence, in the folder's listing order: regular
  // files (links followed) of its folder whose extension, lower-cased, is the key's and whose stem
  // is the base followed by ASCII digits only. The folder is listed on its first use; one that
  // cannot be listed has no frames.
  std::vector<std::string> siblings(const SequenceKey& key);

 private:
  struct Entry {
    std::string name;
    // Known from the listing, or asked of the system once when first needed.
    std::optional<bool> regular;
  };
  struct Listing {
    std::vector<Entry> entries;
    // Indices into `entries` by their lower-cased extension and base.
    std::unordered_map<std::string, std::vector<std::size_t>> by_sequence;
  };
  Listing& listing(const std::string& folder);

  std::unordered_map<std::string, Listing> folders_;
};

}  // namespace jorv::operations
