#pragma once
// The two walkers of the sync folder. A pass that walks reads the whole
// folder again: scan_local_tree fingerprints every file (taking the SHA-256
// over from the previous fingerprint when size and nanosecond stamp are
// unchanged, without opening the file), list_local_files lists files without
// reading them. The cycle's listing may arm a folder watch on the way (see
// folder_watch.h), so that later cycles know when there is no need to walk.
//
// The walk works from open directory handles and follows nothing: links are
// skipped, a mount point inside the folder is skipped with everything behind
// it, and only regular files are files (FIFOs, sockets and devices are never
// opened). Entries that the path rules refuse but a Linux folder can hold
// (a name that is not UTF-8, a name Windows forbids, two names with one path
// key) are skipped and reported, so that one such name neither stops the
// scan nor enters the catalogue that every computer of the account reads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/folder_watch.h"
#include "desktop-core/sync/journal_records.h"

namespace sc {

struct ScannedFile {
  std::string path;    // relative, '/' separated, names as found
  std::string sha256;  // 64 lower-case hex characters
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // whole UNIX seconds
  std::uint64_t stamp_seconds = 0;
  std::uint32_t stamp_nanoseconds = 0;
  // The file's inode when it was scanned: a file saved by replacing it (a new
  // file renamed over the old name) can keep size and stamp but not this.
  std::uint64_t inode = 0;
  // The rest of the file's identity as the walk saw it: the file system that
  // holds it and its last change (see FileIdentity).
  std::uint64_t device = 0;
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanoseconds = 0;
  bool operator==(const ScannedFile&) const = default;
};

// The scanned file's identity; nothing when its change time stands before
// 1970, which no record holds.
[[nodiscard]] std::optional<FileIdentity> identity_of(const ScannedFile& file);

struct LocalFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // whole UNIX seconds, 0 before 1970
  bool operator==(const LocalFile&) const = default;
};

enum class SkipReason : std::uint8_t {
  NotUnicode,      // the name is not UTF-8
  BreaksPathRules, // a name that Windows cannot store
  SameKey,         // another name in the folder has the same path key
  Link,            // a symbolic link, whatever it points to
  MountPoint,      // another file system mounted inside the folder
  NotRegularFile,  // a FIFO, socket or device
  // A file of the server's catalogue with a name (or a folder name on its
  // way) over 255 bytes, which this computer's file system cannot hold: it
  // is neither downloaded nor deleted, and stays in the catalogue.
  NameTooLong,
};

// An entry the walk left out; the shell shows it as an issue row and logs it.
struct SkippedEntry {
  std::string path;  // relative; bytes that are not UTF-8 shown as U+FFFD
  SkipReason reason = SkipReason::Link;
  bool operator==(const SkippedEntry&) const = default;
};

struct LocalScan {
  std::map<std::string, ScannedFile> files;  // by path key
  std::vector<SkippedEntry> skipped;
};

struct LocalListing {
  std::vector<LocalFile> files;  // ordered by path key
  std::vector<SkippedEntry> skipped;
};

// Relative paths (of the baseline and the server's catalogue) whose spelling
// wins when two local names share one key; the previous fingerprints' paths
// count after them. Without any, the byte-wise smallest name is kept.
using PreferredPaths = std::vector<std::string>;

// Io when a folder or an entry cannot be read or a file read fails; Invalid
// for a modification time before 1970; Busy when a file is locked by another
// program or changes while it is hashed. The first failure ends the scan. A
// file (or folder) removed between the walk and the hashing is absent from
// the scan, as it would have been a moment later. Download files left by a
// killed pass are removed on the way.
// The scan is walk_local_tree followed by fingerprint_walk.
[[nodiscard]] Result<LocalScan> scan_local_tree(const std::filesystem::path& sync_folder,
                                                const std::map<std::string, Fingerprint>& previous,
                                                const PreferredPaths& preferred = {},
                                                FileSystem& fs = system_file_system());

// The first half of a scan: every entry of the folder listed and looked at,
// no file opened. It needs the previous fingerprints only to choose the
// spelling kept when two names of one folder share a key, so it can run while
// they are still being loaded: `previous` is called at most once, and only
// then.
struct LocalWalk {
  struct Folder {
    std::string prefix;  // relative path with a trailing '/', or "" for the sync folder
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
  };
  struct File {
    std::string path;  // relative, names as found
    std::string key;   // path key
    FileStat stat;
    std::uint32_t folder = 0;  // index in `folders`
  };
  std::shared_ptr<UniqueFd> root;  // the sync folder, open
  std::vector<Folder> folders;     // those that hold a file, in walk order
  std::vector<File> files;         // in walk order, one folder's files together
  std::vector<SkippedEntry> skipped;
  // Two names of one folder shared a key, so the spelling kept was chosen
  // with the previous fingerprints (or without them, when none were given).
  bool spellings_asked = false;
};
using PreviousFingerprints = std::function<const std::map<std::string, Fingerprint>&()>;
// With `watch`, every folder the walk enters is handed to it before it is
// read (see walk_folder_tree).
[[nodiscard]] Result<LocalWalk> walk_local_tree(const std::filesystem::path& sync_folder,
                                                const PreviousFingerprints& previous,
                                                const PreferredPaths& preferred = {},
                                                FileSystem& fs = system_file_system(),
                                                FolderWatch* watch = nullptr);
// The second half: each file takes the SHA-256 of its previous fingerprint
// when path, size and stamp are unchanged, and is hashed otherwise (its
// folder opened again below the sync folder, and refused as Io when it is no
// longer the folder the walk listed).
[[nodiscard]] Result<LocalScan> fingerprint_walk(LocalWalk walk, const std::map<std::string, Fingerprint>& previous,
                                                 FileSystem& fs = system_file_system());

// One file the walk left out (a second name of a key, say), looked at and
// hashed as the scan does, under `path` (its relative path; `leaf` is its
// name in the open folder `dir`). Nothing when no regular file stands there;
// Invalid, Io and Busy as for the scan.
[[nodiscard]] Result<std::optional<ScannedFile>> scan_file_at(int dir, const std::string& leaf, std::string path,
                                                             FileSystem& fs = system_file_system());

// The journal's record of a scan: one fingerprint per scanned file.
[[nodiscard]] std::map<std::string, Fingerprint> fingerprints_of(const LocalScan& scan);
// Whether `fingerprints` records exactly this scan: the same keys and, for
// each, the same path text, size, stamp (seconds and nanoseconds) and SHA-256.
[[nodiscard]] bool same_fingerprints(const LocalScan& scan, const std::map<std::string, Fingerprint>& fingerprints);

// The folder is made canonical first (Io when it cannot be, Invalid when it
// is not a directory).
[[nodiscard]] Result<LocalListing> list_local_files(const std::filesystem::path& folder,
                                                    FileSystem& fs = system_file_system());

// A listing and the walk it was read from, so that a cycle walks its folder
// once: the shell shows the listing, and the pass that follows takes the walk
// instead of walking again (see sync_pass).
struct ListedWalk {
  LocalListing listing;  // here in ascending byte order of path
  LocalWalk walk;
};
// The folder is made canonical first (Io when it cannot be, Invalid when it
// is not a directory), then walked as walk_local_tree walks it without
// previous fingerprints (download files left by a killed pass are removed);
// the listing holds the walk's files. With `watch`, the walk arms it: the
// caller has begun the watch's walk and ends it with this result.
[[nodiscard]] Result<ListedWalk> list_and_walk_local_files(const std::filesystem::path& folder,
                                                           FileSystem& fs = system_file_system(),
                                                           FolderWatch* watch = nullptr);

}  // namespace sc
