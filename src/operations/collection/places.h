#pragma once
// The folders that running footage collections hold. A collection holds its footage folder and
// every outside folder it writes into, known by device and inode (and a footage folder, which the
// collection replaces, by its name in its parent folder as well); two collections whose folders
// meet (one is the other, or lies inside it) run one after the other in the order they arrived,
// while collections on separate folders run side by side.
//
// Thread safety: PlaceQueue is shared by every collection of the process; all of it may be called
// from any thread.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/collection/record.h"

namespace jorv::operations {

// One folder as the queue compares it.
struct Place {
  // The folder itself when it exists (links followed).
  std::optional<EntryId> self;
  // Its name in its parent folder: the parent's identity and the name.
  std::optional<EntryId> parent;
  std::string name;
  // The folders above it, nearest first, each by identity and by its name in its own parent.
  std::vector<EntryId> above;
  std::vector<std::pair<EntryId, std::string>> above_named;
};

// The place of the footage folder at `path`: the folder there (if any) and its name in its parent.
std::optional<Place> footage_place(const std::string& path);
// The place of a folder at `path`, which need not exist yet: the nearest folder on its way that
// does, resolved as the system resolves the path.
std::optional<Place> folder_place(const std::string& path);

// `path` as the system resolves it: its longest leading part that exists (with `folders_only`,
// that is a folder once resolved), resolved, and the components after it; none when no part does.
struct ResolvedPath {
  std::string existing;
  std::vector<std::string> rest;
};
std::optional<ResolvedPath> resolve_existing(const std::string& path, bool folders_only);

bool places_meet(const Place& a, const Place& b);

class PlaceQueue {
 public:
  // The one queue of the process.
  static PlaceQueue& shared();

  // Held while a collection runs; its places are free again when it goes.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), at_(other.at_) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class PlaceQueue;
    void release();
    struct Ticket;
    Hold(PlaceQueue* queue, std::list<std::shared_ptr<Ticket>>::iterator at)
        : queue_(queue), at_(at) {}
    PlaceQueue* queue_ = nullptr;
    std::list<std::shared_ptr<Ticket>>::iterator at_;
  };

  // Waits until no collection that arrived earlier holds or waits for a place meeting one of
  // `places`; none when the program is quitting meanwhile.
  std::optional<Hold> hold(std::vector<Place> places);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Hold::Ticket>> tickets_;
};

}  // namespace jorv::operations
