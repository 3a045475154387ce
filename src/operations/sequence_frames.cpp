#include "operations/sequence_frames.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "operations/path_text.h"
#include "support/fs/folder_entries.h"
#include "support/fs/fs.h"

namespace jorv::operations {
namespace {

struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};

// A leading dot starts no extension, so ".png" is all stem.
StemAndExtension split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Full Unicode lower case ("\u00c9XR" and "\u00e9xr" are one extension), by the root locale's
// rules so that the user's language cannot change which files belong together. `text` is valid
// UTF-8. ASCII, the common case, lower-cases alike without the library.
std::string unicode_lower(const std::string& text) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out = text;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string strip_trailing_digits(std::string text) {
  while (!text.empty() && is_digit(text.back())) text.pop_back();
  return text;
}

// One text for an extension and a base; names hold no NUL, so it cannot join two pairs alike.
std::string group_of(const std::string& extension, const std::string& base) {
  std::string group = extension;
  group += '\0';
  group += base;
  return group;
}

}  // namespace

std::optional<SequenceKey> sequence_key(const std::string& path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto [stem, extension] = split_extension(*name);
  if (!extension || !fs::is_valid_utf8(*extension) || !fs::is_valid_utf8(stem)) return std::nullopt;
  if (stem.empty() || !is_digit(stem.back())) return std::nullopt;
  const auto folder = parent_path(path);
  if (!folder || folder->empty()) return std::nullopt;
  return SequenceKey{.folder = *folder,
                     .base = strip_trailing_digits(stem),
                     .extension = unicode_lower(*extension),
                     .own_name = *name};
}

SequenceFrames::Listing& SequenceFrames::listing(const std::string& folder) {
  const auto found = folders_.find(folder);
  if (found != folders_.end()) return found->second;
  Listing& made = folders_[folder];
  auto entries = fs::list_entries(folder);
  if (!entries) return made;
  made.entries.reserve(entries->size());
  for (fs::FolderEntry& entry : *entries) {
    // A stem or extension that is missing or not UTF-8 counts as the empty text. A stem is the
    // base followed by digits exactly when removing its trailing digits leaves the base, since
    // a base never ends in a digit.
    auto [stem, extension] = split_extension(entry.name);
    std::string ext = extension.value_or("");
    if (!fs::is_valid_utf8(ext)) ext.clear();
    if (!fs::is_valid_utf8(stem)) stem.clear();
    made.by_sequence[group_of(unicode_lower(ext), strip_trailing_digits(std::move(stem)))]
        .push_back(made.entries.size());
    std::optional<bool> regular;
    if (entry.type == fs::EntryType::regular) regular = true;
    if (entry.type == fs::EntryType::folder || entry.type == fs::EntryType::other) regular = false;
    made.entries.push_back({std::move(entry.name), regular});
  }
  return made;
}

std::vector<std::string> SequenceFrames::siblings(const SequenceKey& key) {
  Listing& folder = listing(key.folder);
  const auto group = folder.by_sequence.find(group_of(key.extension, key.base));
  if (group == folder.by_sequence.end()) return {};
  std::vector<std::string> found;
  for (const std::size_t index : group->second) {
    Entry& entry = folder.entries[index];
    // Entries are names inside the one folder, so the frame itself is the entry of its name.
    if (entry.name == key.own_name) continue;
    const std::string path = join_path(key.folder, entry.name);
    if (!entry.regular) entry.regular = fs::is_regular_followed(path);
    if (*entry.regular) found.push_back(path);
  }
  return found;
}

}  // namespace jorv::operations
