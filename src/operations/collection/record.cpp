#include "operations/collection/record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "operations/path_text.h"
#include "support/fs/fs.h"
#include "support/fs/names.h"
#include "support/fs/user_dirs.h"

namespace jorv::operations {
namespace {

constexpr std::string_view kHeader = "jorv-collection 3";
// Stamps without their mount, and no listings: still settled, on the numbers they were read with.
constexpr std::string_view kNoMountHeader = "jorv-collection 2";
constexpr std::string_view kEarlierHeader = "jorv-collection 1";

// Paths are bytes; the record is lines of words, so a byte that could split a word or a line,
// or be taken for an escape, is written as "%" and two hex digits.
std::string escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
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
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The fields of `line` between `separator`s. A record may hold millions of lines: the fields are
// views into the line, kept in place, and a line with more fields than any of the record's has is
// cut there, which no reader accepts.
struct Fields {
  static constexpr std::size_t kMost = 14;
  std::array<std::string_view, kMost> at;
  std::size_t size = 0;
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

Fields words(std::string_view line, char separator = ' ') {
  Fields out;
  std::size_t pos = 0;
  while (pos <= line.size() && out.size < Fields::kMost) {
    std::size_t end = line.find(separator, pos);
    if (end == std::string_view::npos) end = line.size();
    out.at[out.size++] = line.substr(pos, end - pos);
    pos = end + 1;
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A stamp is one word of comma-separated fields; "-" stands for none, and for a birth time or a
// file handle that the file system does not give.
std::string encode_stamp(const std::optional<fs::EntryStamp>& stamp) {
  if (!stamp) return "-";
  const auto time = [](const fs::Timestamp& t) {
    return std::to_string(t.sec) + ',' + std::to_string(t.nsec);
  };
  return std::to_string(stamp->dev) + ',' + std::to_string(stamp->ino) + ',' +
         (stamp->birth ? time(*stamp->birth) : std::string("-,-")) + ',' +
         (stamp->handle.empty() ? std::string("-") : stamp->handle) + ',' +
         std::to_string(stamp->type) + ',' + std::to_string(stamp->size) + ',' +
         time(stamp->mtime) + ',' + time(stamp->ctime) + ',' + (stamp->mount_unique ? "u" : "") +
         std::to_string(stamp->mount) + ',' + std::to_string(stamp->fs_kind);
}

// `with_mount`: the stamp ends in its mount and its file system's kind.
std::optional<std::optional<fs::EntryStamp>> decode_stamp(std::string_view word, bool with_mount) {
  if (word == "-") return std::optional<fs::EntryStamp>();
  const Fields f = words(word, ',');
  if (f.size != (with_mount ? 13u : 11u)) return std::nullopt;
  std::array<std::uint64_t, 13> n{};
  for (std::size_t i : {0, 1, 5, 6, 7, 8, 9, 10}) {
    const auto value = number(f[i]);
    if (!value) return std::nullopt;
    n[i] = *value;
  }
  const auto time = [&](std::size_t i) {
    return fs::Timestamp{static_cast<std::int64_t>(n[i]), static_cast<std::uint32_t>(n[i + 1])};
  };
  fs::EntryStamp stamp;
  stamp.dev = n[0];
  stamp.ino = n[1];
  if (f[2] != "-" || f[3] != "-") {
    const auto sec = number(f[2]), nsec = number(f[3]);
    if (!sec || !nsec) return std::nullopt;
    stamp.birth = fs::Timestamp{static_cast<std::int64_t>(*sec), static_cast<std::uint32_t>(*nsec)};
  }
  if (f[4] != "-") stamp.handle = std::string(f[4]);
  stamp.type = static_cast<mode_t>(n[5]);
  stamp.size = n[6];
  stamp.mtime = time(7);
  stamp.ctime = time(9);
  if (with_mount) {
    std::string_view mount = f[11];
    stamp.mount_unique = mount.starts_with('u');
    if (stamp.mount_unique) mount.remove_prefix(1);
    const auto id = number(mount), kind = number(f[12]);
    if (!id || !kind) return std::nullopt;
    stamp.mount = *id;
    stamp.fs_kind = *kind;
  }
  return std::optional<fs::EntryStamp>(std::move(stamp));
}

std::string fresh_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  for (int i = 0; i < 2; ++i) {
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

bool stamped_this_boot(const CollectionRecord& record) {
  return !record.boot.empty() && record.boot == fs::boot_id();
}

bool replaced_whole(const CollectionRecord& record, std::size_t i) {
  const RecordFolder& folder = record.folders[i];
  return i == 0 && parent_path(folder.staging) != std::optional(folder.target);
}

std::string aside_folder(const std::string& staging) { return staging + "-old"; }

MovePaths move_paths(const CollectionRecord& record, const RecordMove& move) {
  const RecordFolder& folder = record.folders[move.folder];
  if (move.name.empty()) return {folder.staging, folder.target, aside_folder(folder.staging)};
  return {join_path(folder.staging, move.name), join_path(folder.target, move.name),
          join_path(aside_folder(folder.staging), move.name)};
}

std::string encode_record(const CollectionRecord& record) {
  std::string out(kHeader);
  out += '\n';
  if (!record.boot.empty()) out += "boot " + escape(record.boot) + '\n';
  out += "phase ";
  out += record.phase == Phase::staging  ? "staging"
         : record.phase == Phase::commit ? "commit"
                                         : "clean";
  out += "\nsince " + std::to_string(record.since.sec) + ' ' + std::to_string(record.since.nsec) +
         '\n';
  for (const RecordFolder& folder : record.folders) {
    out += "folder " + escape(folder.staging) + ' ' + escape(folder.target) + ' ' +
           encode_stamp(folder.home) + '\n';
  }
  for (const RecordMove& move : record.moves) {
    out += "move " + std::to_string(move.folder) + ' ' +
           (move.name.empty() ? std::string(".") : escape(move.name)) + ' ' +
           encode_stamp(move.fresh) + ' ' + encode_stamp(move.old) + ' ' +
           (move.listing ? std::to_string(move.listing->size()) : std::string("-")) + '\n';
  }
  for (std::size_t i = 0; i < record.moves.size(); ++i) {
    if (!record.moves[i].listing) continue;
    const std::string lead = "list " + std::to_string(i) + ' ';
    for (const ListedEntry& entry : *record.moves[i].listing) {
      out += lead + escape(entry.path) + ' ' + encode_stamp(entry.stamp) + '\n';
    }
  }
  out += "end\n";
  return out;
}

namespace {

// Reads the lines after the header, each into `read_line`, up to "end", which must be the last: a
// record cut short is never half read, for it was replaced whole, so this means another writer.
template <class ReadLine>
bool read_lines(std::istream& in, ReadLine read_line) {
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return false;
    const auto w = words(line);
    if (w[0] == "end" && w.size == 1) {
      ended = true;
    } else if (!read_line(w)) {
      return false;
    }
  }
  return ended;
}

// The form of the program's earlier records: only their folders are read, for they are never
// acted on beyond showing what their staging folders hold.
std::optional<CollectionRecord> decode_earlier_form(std::istream& in) {
  CollectionRecord record;
  record.earlier_form = true;
  const bool read = read_lines(in, [&](const Fields& w) {
    if (w[0] == "phase" && w.size == 2) {
      record.phase = w[1] == "commit" ? Phase::commit : Phase::staging;
    } else if (w[0] == "folder" && w.size == 3) {
      auto staging = unescape(w[1]), target = unescape(w[2]);
      if (!staging || !target || staging->empty()) return false;
      record.folders.push_back({std::move(*staging), std::move(*target), std::nullopt});
    } else if (w[0] != "whole" && w[0] != "r" && w[0] != "c") {
      return false;
    }
    return true;
  });
  if (!read) return std::nullopt;
  return record;
}

std::optional<CollectionRecord> decode_lines(std::istream& in) {
  CollectionRecord record;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (line == kEarlierHeader) return decode_earlier_form(in);
  const bool with_mount = line == kHeader;
  if (!with_mount && line != kNoMountHeader) return std::nullopt;
  // How many entries each move's listing must hold.
  std::vector<std::size_t> listed;
  const bool read = read_lines(in, [&](const Fields& w) {
    if (w[0] == "list" && w.size == 4 && with_mount) {
      const auto move = number(w[1]);
      if (!move || *move >= record.moves.size() || !record.moves[*move].listing) return false;
      auto path = unescape(w[2]);
      auto stamp = decode_stamp(w[3], true);
      if (!path || path->empty() || !stamp || !*stamp) return false;
      record.moves[*move].listing->push_back({std::move(*path), std::move(**stamp)});
    } else if (w[0] == "boot" && w.size == 2 && with_mount && record.boot.empty()) {
      auto boot = unescape(w[1]);
      if (!boot || boot->empty()) return false;
      record.boot = std::move(*boot);
    } else if (w[0] == "phase" && w.size == 2) {
      if (w[1] == "staging") {
        record.phase = Phase::staging;
      } else if (w[1] == "commit") {
        record.phase = Phase::commit;
      } else if (w[1] == "clean") {
        record.phase = Phase::clean;
      } else {
        return false;
      }
    } else if (w[0] == "since" && w.size == 3) {
      const auto sec = number(w[1]), nsec = number(w[2]);
      if (!sec || !nsec) return false;
      record.since = {static_cast<std::int64_t>(*sec), static_cast<std::uint32_t>(*nsec)};
    } else if (w[0] == "folder" && w.size == 4) {
      auto staging = unescape(w[1]), target = unescape(w[2]);
      auto home = decode_stamp(w[3], with_mount);
      if (!staging || !target || staging->empty() || !home) return false;
      record.folders.push_back({std::move(*staging), std::move(*target), std::move(*home)});
    } else if (w[0] == "move" && w.size == (with_mount ? 6u : 5u)) {
      const auto folder = number(w[1]);
      auto name = w[2] == "." ? std::optional<std::string>("") : unescape(w[2]);
      auto fresh = decode_stamp(w[3], with_mount), old = decode_stamp(w[4], with_mount);
      if (!folder || !name || !fresh || !old || *folder >= record.folders.size()) return false;
      RecordMove move{*folder, std::move(*name), std::move(*fresh), std::move(*old), std::nullopt};
      if (with_mount && w[5] != "-") {
        const auto count = number(w[5]);
        if (!count) return false;
        move.listing.emplace();
        listed.resize(record.moves.size() + 1, 0);
        listed.back() = static_cast<std::size_t>(*count);
      }
      record.moves.push_back(std::move(move));
    } else {
      return false;
    }
    return true;
  });
  if (!read) return std::nullopt;
  listed.resize(record.moves.size(), 0);
  for (std::size_t i = 0; i < record.moves.size(); ++i) {
    auto& listing = record.moves[i].listing;
    if (!listing) continue;
    if (listing->size() != listed[i]) return std::nullopt;
    sort_listing(*listing);
  }
  return record;
}

}  // namespace

std::optional<CollectionRecord> decode_record(const std::string& text) {
  std::istringstream in(text);
  return decode_lines(in);
}

std::optional<CollectionRecord> read_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return decode_lines(in);
}

void sort_listing(std::vector<ListedEntry>& listing) {
  std::sort(listing.begin(), listing.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
}

const ListedEntry* find_listed(const std::vector<ListedEntry>& listing, std::string_view path) {
  const auto at = std::lower_bound(
      listing.begin(), listing.end(), path,
      [](const ListedEntry& entry, std::string_view wanted) { return entry.path < wanted; });
  if (at == listing.end() || at->path != path) return nullptr;
  return &*at;
}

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

std::string footage_staging_name(const std::string& id) {
  return std::string(kStagingLead) + id + "-footage";
}

std::string files_staging_name(const std::string& id) {
  return std::string(kStagingLead) + id + "-files";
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
    if (entry_id(lock.string()) != locked) continue;
    return journal;
  }
  return std::unexpected(fs::error_text(EEXIST));
}

CollectionJournal::~CollectionJournal() {
  // A journal not closed stays for the start's recovery, as after a crash.
}

std::expected<void, std::string> CollectionJournal::write(const CollectionRecord& record) {
  return fs::replace_file(record_path(folder_, id_), encode_record(record), 0600,
                          fs::ModeRule::exact);
}

void CollectionJournal::close() {
  if (!lock_) return;
  (void)fs::remove_file(record_path(folder_, id_));
  (void)fs::remove_file(lock_path(folder_, id_));
  lock_.reset();
}

}  // namespace jorv::operations
