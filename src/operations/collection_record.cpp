/*
 * Keeps the on-disk record of a running collection as lines of text, and the lock file that shows
 * its process still holds it. `open` takes the lock under a fresh id but writes no record; each
 * `write` then replaces the record with the encoded current state, and `close` removes both files
 * once the collection has settled. Recovery reads the same text back through `decode_record`,
 * which refuses anything not exactly in the written form. Entries are identified by device and
 * inode, so settling can tell from the record whether an exchange was made.
 */
#include "operations/collection_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>

#include "support/fs/fs.h"
#include "support/fs/names.h"
#include "support/fs/user_dirs.h"

namespace jorv::operations {
namespace {

// Compared whole when reading: a record with any other first line does not decode, and the start's
// recovery then leaves it and its lock in place.
constexpr std::string_view kHeader = "jorv-collection 1";

// Paths are bytes; the record is lines of words, so a byte that could split a word or a line,
// or be taken for an escape, is written as "%" and two hex digits.
std::string escape(std::string_view bytes) {
  // Lowercase only, as `hex_value` accepts no capitals.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Plain `char` may be signed; without the cast a byte such as 0xc3 could be negative, pass for
    // a control character and index outside `kHex`. As it is, a space becomes "%20", "%" becomes
    // "%25" and 0xc3 becomes "%c3".
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '%') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" has size 3
    // and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Splits at every single space and keeps empty words: "c 0 " gives "c", "0" and "". An empty line
// gives one empty word, so the caller may read the first word unchecked. The views point into
// `line` and last only as long as it is unchanged.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= line.size()) {
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string fresh_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  for (int i = 0; i < 2; ++i) {
    // Each 32-bit draw gives eight digits, lowest four bits first, so two draws make the sixteen.
    std::uint32_t bits = random();
    for (int j = 0; j < 8; ++j, bits >>= 4) id += kHex[bits & 15];
  }
  return id;
}

// The per-user data directory, found as the program's start finds it.
std::expected<std::filesystem::path, std::string> data_directory() {
  const auto base = fs::user_data_home();
  if (!base) return std::unexpected(std::string("the home folder could not be found"));
  return fs::studio_data_dir(*base);
}

}  // namespace

// A rename within a file system keeps the inode, so a new entry recorded in its staging folder has
// the same identity at its target after the exchange. Any failure of `lstat`, not just a missing
// entry, gives none.
std::optional<EntryId> entry_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return EntryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<EntryId> folder_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return EntryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string encode_record(const CollectionRecord& record) {
  std::string out(kHeader);
  out += '\n';
  out += record.committing ? "phase commit\n" : "phase staging\n";
  if (record.whole_folder) {
    out += "whole " + std::to_string(record.whole_folder->dev) + ' ' +
           std::to_string(record.whole_folder->ino) + '\n';
  }
  // Folders come before the entries because entries name them by position, and the reader checks
  // each position against the folders read so far.
  for (const RecordFolder& folder : record.folders) {
    out += "folder " + escape(folder.staging) + ' ' + escape(folder.target) + '\n';
  }
  // Order matters: steps are made in this order and undone in reverse. A replacing line reads like
  // "r 0 66 1042 clip%201.mov" (folder, device, inode, name); a clearing line has no identity,
  // since no new entry takes that place.
  for (const RecordEntry& entry : record.entries) {
    if (entry.kind == RecordEntry::Kind::replace) {
      out += "r " + std::to_string(entry.folder) + ' ' + std::to_string(entry.id.dev) + ' ' +
             std::to_string(entry.id.ino) + ' ' + escape(entry.name) + '\n';
    } else {
      out += "c " + std::to_string(entry.folder) + ' ' + escape(entry.name) + '\n';
    }
  }
  out += "end\n";
  return out;
}

std::optional<CollectionRecord> decode_record(const std::string& text) {
  CollectionRecord record;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  bool ended = false;
  while (std::getline(in, line)) {
    // "end" must be the last line; even an empty line after it refuses the record.
    if (ended) return std::nullopt;
    const auto w = words(line);
    if (w[0] == "end" && w.size() == 1) {
      ended = true;
    } else if (w[0] == "phase" && w.size() == 2) {
      if (w[1] != "commit" && w[1] != "staging") return std::nullopt;
      record.committing = w[1] == "commit";
    } else if (w[0] == "whole" && w.size() == 3) {
      const auto dev = number(w[1]), ino = number(w[2]);
      if (!dev || !ino) return std::nullopt;
      record.whole_folder = EntryId{*dev, *ino};
    } else if (w[0] == "folder" && w.size() == 3) {
      auto staging = unescape(w[1]), target = unescape(w[2]);
      if (!staging || !target || staging->empty()) return std::nullopt;
      record.folders.push_back({std::move(*staging), std::move(*target)});
    } else if (w[0] == "r" && w.size() == 5) {
      const auto folder = number(w[1]), dev = number(w[2]), ino = number(w[3]);
      auto name = unescape(w[4]);
      // Planning the moves indexes `folders` with this number unchecked, so the range is enforced
      // here: with one folder read so far, only 0 passes.
      if (!folder || !dev || !ino || !name || *folder >= record.folders.size()) {
        return std::nullopt;
      }
      record.entries.push_back(
          {RecordEntry::Kind::replace, *folder, std::move(*name), EntryId{*dev, *ino}});
    } else if (w[0] == "c" && w.size() == 3) {
      const auto folder = number(w[1]);
      auto name = unescape(w[2]);
      if (!folder || !name || *folder >= record.folders.size()) return std::nullopt;
      record.entries.push_back({RecordEntry::Kind::clear, *folder, std::move(*name), {}});
    } else {
      return std::nullopt;
    }
  }
  // A record cut short is never half read: it was replaced whole, so this means another writer.
  if (!ended) return std::nullopt;
  return record;
}

// Used by new journals and by the start's recovery alike, so the folder is made even when there is
// nothing to recover.
std::expected<std::filesystem::path, std::string> collection_records_folder() {
  const auto data = data_directory();
  if (!data) return std::unexpected(data.error());
  if (auto made = fs::create_dir_all(*data); !made) return std::unexpected(made.error());
  const auto folder = *data / "collections";
  // Records name the user's folders: they are this user's to read alone.
  if (auto own =
          fs::ensure_own_private_dir(folder, "the collections folder is not this user's own");
      !own) {
    return std::unexpected(own.error());
  }
  return folder;
}

std::filesystem::path record_path(const std::filesystem::path& folder, const std::string& id) {
  return folder / (id + std::string(kRecordSuffix));
}

std::filesystem::path lock_path(const std::filesystem::path& folder, const std::string& id) {
  return folder / (id + std::string(kLockSuffix));
}

std::expected<CollectionJournal, std::string> CollectionJournal::open() {
  auto folder = collection_records_folder();
  if (!folder) return std::unexpected(folder.error());
  // Each round takes a new id and a new lock file; after sixteen taken names the call fails with
  // the text for EEXIST.
  for (int attempt = 0; attempt < 16; ++attempt) {
    CollectionJournal journal;
    journal.folder_ = *folder;
    journal.id_ = fresh_id();
    const auto lock = lock_path(*folder, journal.id_);
    // Held until the descriptor closes, also by a crash: the start's recovery leaves a held
    // record alone.
    journal.lock_ = fs::lock_file(lock, fs::LockOpen::create_new);
    if (!journal.lock_) {
      // A recovery that locked the new file before us removes it: another name is tried.
      if (errno == EEXIST || errno == EWOULDBLOCK) continue;
      return std::unexpected(fs::error_text(errno));
    }
    // Between the file's making and its locking a recovery may have locked it, found no record
    // and removed it: a lock on a file without a name holds nothing back.
    struct stat held {};
    if (::fstat(journal.lock_.get(), &held) != 0) return std::unexpected(fs::error_text(errno));
    const EntryId locked{static_cast<std::uint64_t>(held.st_dev),
                         static_cast<std::uint64_t>(held.st_ino)};
    // Compares the file behind the descriptor with the one now at the path. If the path is empty,
    // `entry_id` gives none, which also counts as different, and another id is tried.
    if (entry_id(lock.string()) != locked) continue;
    return journal;
  }
  return std::unexpected(fs::error_text(EEXIST));
}

CollectionJournal::~CollectionJournal() {
  // A journal not closed stays for the start's recovery, as after a crash.
}

// Call only between `open` and `close`: the folder and id outlive `close`, so a later write would
// leave a record that no lock holds, and recovery would settle it.
std::expected<void, std::string> CollectionJournal::write(const CollectionRecord& record) {
  return fs::replace_file(record_path(folder_, id_), encode_record(record), 0600,
                          fs::ModeRule::exact);
}

void CollectionJournal::close() {
  // A second call does nothing.
  if (!lock_) return;
  (void)fs::remove_file(record_path(folder_, id_));
  (void)fs::remove_file(lock_path(folder_, id_));
  // Let go last, after the record and then the lock file are removed. A crash after the first
  // removal leaves a lone lock, which recovery just deletes; were the lock file removed first,
  // recovery could create and lock a new one while the record still stood, and settle it again.
  lock_.reset();
}

}  // namespace jorv::operations
