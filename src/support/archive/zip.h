#pragma once
// Unpacking ZIP archives (and CEP packages, which are ZIP archives) into a folder.
//
// Thread safety: no shared state; callable from any thread.

#include <expected>
#include <filesystem>
#include <string>

namespace jorv::archive {

// Unpacks every entry of the ZIP archive at `zip` into the existing folder `dest`, one entry after
// another by index from the first to the last of the archive's central directory, under the name
// the directory gives it (its bytes as stored, UTF-8 or not, whatever the process locale). A later
// entry of the same name replaces an earlier one; bytes before the archive (a self-extracting stub)
// are passed by. An archive in which two entries share a local header or their data overlap is
// refused as damaged before anything is unpacked. Every method the
// reader knows unpacks (stored, deflate, Deflate64, bzip2, LZMA, XZ, PPMd, Zstandard). A name
// ending in "/" makes a folder; any other entry a regular file, a link entry holding its link
// text. Stored permission bits, owners and times are not applied: folders get 0777 and files 0666
// before the umask.
//
// What an archive declares bounds what it may take, so that a small download cannot claim
// gigabytes of memory or fill the disk. Before anything is unpacked, the archive is refused when
// an LZMA entry's header asks its decoder for more than 256 MiB ("Damaged ZIP archive: ...", see
// unpack_limits.h), and when the sizes the directory declares for its files exceed the free space
// of the file system holding `dest` ("No space left on device: the ZIP archive's files need ...").
// An XZ entry is refused the same way when one of its blocks asks for more, as decoding reaches it.
// An entry stops as soon as its data outgrows its declared size, before the excess is written.
//
// Fails with the first error: the file system's readable text, or the ZIP reader's for a damaged
// or encrypted entry; an entry whose data does not match the directory's CRC or size is damaged
// ("ZIP bad CRC: ...", "ZIP uncompressed data is wrong size ...", "... (read more than N, expected
// N)" for one that outgrows it). An entry whose name is absolute or has a ".." component fails
// before anything is made for it. Entries unpacked before a failure stay, and so does the failed
// entry's partly written file. Neither the archive's path nor
// anything inside `dest` (nor `dest` itself) is followed through a symbolic link.
std::expected<void, std::string> unpack_zip(const std::filesystem::path& zip,
                                            const std::filesystem::path& dest);

// The same for the archive open for reading on `zip_fd` (read by offset: its file position is
// neither used nor moved) into the folder open on `dest_dirfd`; everything is made relative to
// that descriptor, so that a caller holding its folder open never goes by path. Both descriptors
// stay the caller's.
std::expected<void, std::string> unpack_zip(int zip_fd, int dest_dirfd);

}  // namespace jorv::archive
