#pragma once
// The walk under both local walkers (the scan and the listing).
//
// It works from open directory handles and follows nothing: links are
// skipped, a mount point inside the folder is skipped with everything behind
// it, and only regular files are files. Names the path rules refuse and
// names that share a path key with another name of their folder are skipped
// and reported. Files are handed to the visitor folder by folder, each
// folder's files in key order, and the folders depth first; the walk ends at
// the first failure in that order.
//
// Listing a folder (open, check, read its entries, look at each) is nearly
// all system calls, so a few helper threads list the folders the walk will
// take next while it hands out the current one. Everything the caller sees —
// visitor calls, skipped entries, spelling lookups, the failure reported — is
// made on the calling thread in the same order as without them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/folder_watch.h"
#include "desktop-core/sync/local_scan.h"

namespace sc {

// One regular file found by the walk, with its folder. The visitor may take
// (move) `path` and `key`. `folder_serial` tells the folders apart.
struct FoundFile {
  std::size_t folder_serial;
  const std::string& prefix;  // the folder's relative path with a trailing '/', or ""
  const FileStat& folder_stat;
  std::string& path;
  std::string& key;
  const FileStat& stat;
};

using FileVisitor = std::function<Status(const FoundFile&)>;
// The spelling to keep when several names of one folder share this key, or
// null to keep the byte-wise smallest. Asked only when that happens.
using SpellingLookup = std::function<const std::string*(const std::string& key)>;

// Io when a folder or an entry cannot be read, or when a folder is no longer
// the one its parent listed; otherwise the visitor's first failure.
//
// Download files (".sorelind-download-" and 32 lower-case hex characters)
// are never reported; with `remove_download_leftovers` (the scan of a pass,
// which runs when no download is under way) those that are regular files
// are removed, so a download cut short by a killed process leaves nothing
// behind for good.
//
// With `watch`, each folder the walk enters (the sync folder first) is
// handed to it after it is opened and before its entries are read; the
// caller begins and ends the watch's walk around this one.
[[nodiscard]] Status walk_folder_tree(const std::filesystem::path& root, FileSystem& fs,
                                      const SpellingLookup& spellings, std::vector<SkippedEntry>& skipped,
                                      const FileVisitor& visit, std::shared_ptr<UniqueFd>* root_handle = nullptr,
                                      bool remove_download_leftovers = false, FolderWatch* watch = nullptr);

}  // namespace sc
