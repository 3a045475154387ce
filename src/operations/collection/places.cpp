/*
 * Turns paths into comparable identities and makes a caller wait while an earlier caller's folders
 * meet its own. footage_place and folder_place resolve a path and note the folders above it,
 * places_meet compares two such results, and hold runs that comparison against the tickets ahead
 * of its own in one list guarded by a mutex. A ticket stays listed until its Hold releases it or
 * the wait is given up.
 */
#include "operations/collection/places.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "operations/collection/stop.h"
#include "operations/path_text.h"

namespace jorv::operations {
namespace {

std::optional<std::string> resolved(const std::string& path) {
  char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  ::free(real);
  return out;
}

// Fills in what stands above the resolved folder `folder`, from `folder` itself up to the root.
void fill_above(const std::string& folder, Place& place) {
  // For /a/b, above receives the identities of /a/b and then /a, while above_named receives b
  // under /a and a under the root.
  std::optional<std::string> at = folder;
  while (at) {
    const auto id = folder_id(*at);
    if (!id) break;
    place.above.push_back(*id);
    const auto up = parent_path(*at);
    const auto name = file_name(*at);
    if (up && name) {
      if (const auto up_id = folder_id(up->empty() ? "/" : *up)) {
        place.above_named.emplace_back(*up_id, *name);
      }
    }
    if (!up || *up == *at || up->empty()) break;
    at = up;
  }
}

bool contains(const std::vector<EntryId>& ids, const std::optional<EntryId>& id) {
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

bool contains(const std::vector<std::pair<EntryId, std::string>>& slots,
              const std::optional<EntryId>& parent, const std::string& name) {
  return parent && std::find(slots.begin(), slots.end(), std::pair(*parent, name)) != slots.end();
}

// One inside the other, by identity or by name.
bool within(const Place& inner, const Place& outer) {
  // The name check still finds a folder whose identity changed because a commit put a new one
  // under the same name.
  return contains(inner.above, outer.self) || contains(inner.above_named, outer.parent, outer.name);
}

}  // namespace

std::optional<Place> footage_place(const std::string& path) {
  const auto parent = parent_path(path);
  const auto name = file_name(path);
  if (!parent || !name) return std::nullopt;
  const auto folder = resolved(parent->empty() ? "." : *parent);
  if (!folder) return std::nullopt;
  Place place;
  place.self = folder_id(path);
  place.parent = folder_id(*folder);
  place.name = *name;
  fill_above(*folder, place);
  return place;
}

std::optional<Place> folder_place(const std::string& path) {
  auto parts = path_components(path);
  // The nearest folder on the way that exists stands for those still to be made.
  const auto folder = resolve_existing(path, true);
  if (!folder) return std::nullopt;
  Place place;
  // New folders /a/x and /a/y, with only /a present, both become the place of /a, so their
  // collections take turns.
  place.self = folder_id(folder->existing);
  const auto up = parent_path(folder->existing);
  const auto name = file_name(folder->existing);
  if (up && name) {
    place.parent = folder_id(up->empty() ? "/" : *up);
    place.name = *name;
    fill_above(up->empty() ? "/" : *up, place);
  }
  return place;
}

std::optional<ResolvedPath> resolve_existing(const std::string& path, bool folders_only) {
  auto parts = path_components(path);
  std::vector<std::string> rest;
  while (!parts.empty()) {
    std::string prefix;
    for (const std::string& part : parts) prefix = part == "/" ? "/" : join_path(prefix, part);
    if (auto found = resolved(prefix); found && (!folders_only || folder_id(*found))) {
      return ResolvedPath{std::move(*found), std::vector<std::string>(rest.rbegin(), rest.rend())};
    }
    // With only /a present, /a/b/c pushes c, then b; the reversed copy above returns them as b, c.
    rest.push_back(parts.back());
    parts.pop_back();
  }
  return std::nullopt;
}

bool places_meet(const Place& a, const Place& b) {
  // Two empty optionals compare equal, so without the first test two folders not yet made would
  // meet.
  if (a.self && a.self == b.self) return true;
  if (a.parent && a.parent == b.parent && a.name == b.name) return true;
  return within(a, b) || within(b, a);
}

struct PlaceQueue::Hold::Ticket {
  std::vector<Place> places;
};

PlaceQueue& PlaceQueue::shared() {
  // Never destroyed: a collection still running after the quit wait releases its hold later.
  static auto* queue = new PlaceQueue;
  return *queue;
}

std::optional<PlaceQueue::Hold> PlaceQueue::hold(std::vector<Place> places) {
  std::unique_lock lock(mutex_);
  auto ticket = std::make_shared<Hold::Ticket>();
  ticket->places = std::move(places);
  // Queued before any waiting, so later arrivals also wait behind a blocked ticket. Looking only
  // at earlier ones keeps two tickets from waiting on each other, and the iterator stays valid
  // while other tickets are erased.
  const auto at = tickets_.insert(tickets_.end(), ticket);
  const auto blocked = [&] {
    for (auto it = tickets_.begin(); it != at; ++it) {
      for (const Place& theirs : (*it)->places) {
        for (const Place& ours : ticket->places) {
          if (places_meet(theirs, ours)) return true;
        }
      }
    }
    return false;
  };
  while (blocked()) {
    if (collections_stopping()) {
      tickets_.erase(at);
      changed_.notify_all();
      return std::nullopt;
    }
    // The quit request sets no condition of its own: look again now and then.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return Hold(this, at);
}

PlaceQueue::Hold& PlaceQueue::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::exchange(other.queue_, nullptr);
    at_ = other.at_;
  }
  return *this;
}

void PlaceQueue::Hold::release() {
  // A null queue marks a Hold that was moved from or released. The temporary in hold is destroyed
  // while mutex_ is still locked, so locking before this test would deadlock.
  if (queue_ == nullptr) return;
  std::lock_guard lock(queue_->mutex_);
  queue_->tickets_.erase(at_);
  queue_->changed_.notify_all();
  queue_ = nullptr;
}

PlaceQueue::Hold::~Hold() { release(); }

}  // namespace jorv::operations
