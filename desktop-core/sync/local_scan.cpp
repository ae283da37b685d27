#include "desktop-core/sync/local_scan.h"

#include <fcntl.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/file_hash.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/paths/unicode_text.h"
#include "desktop-core/sync/folder_walker.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {
namespace {

namespace stdfs = std::filesystem;

// Maps the key of every preferred path and of each of its folders to its
// spelling; the first spelling of a key wins.
std::map<std::string, std::string> preferred_spellings(const PreferredPaths& preferred,
                                                       const std::map<std::string, Fingerprint>* previous) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::string& path) {
    std::size_t end = 0;
    while (true) {
      end = path.find('/', end);
      const std::string prefix = path.substr(0, end);
      if (auto key = sanitize_path_component(prefix)) out.try_emplace(*key, prefix);
      if (end == std::string::npos) return;
      ++end;
    }
  };
  // The layout folders keep their own spelling against a look-alike.
  for (std::string_view sub : kLayoutSubfolders)
    add(std::string(kAlwaysAvailableFolder) + "/" + std::string(sub));
  for (const auto& path : preferred) add(path);
  if (previous != nullptr)
    for (const auto& [key, fingerprint] : *previous) add(fingerprint.path);
  return out;
}

// The spellings are needed only when two names of one folder share a key,
// which is rare: they are worked out on the first such clash.
class LazySpellings {
 public:
  LazySpellings(const PreferredPaths& preferred, const PreviousFingerprints& previous)
      : preferred_(preferred), previous_(previous) {}

  const std::string* find(const std::string& key) {
    if (!built_) {
      spellings_ = preferred_spellings(preferred_, previous_ ? &previous_() : nullptr);
      built_ = true;
    }
    auto it = spellings_.find(key);
    return it == spellings_.end() ? nullptr : &it->second;
  }

 private:
  const PreferredPaths& preferred_;
  const PreviousFingerprints& previous_;
  std::map<std::string, std::string> spellings_;
  bool built_ = false;
};

// Hashes one file, checking that it is still the file the walk saw and that
// it did not change while it was read. Nothing (no value) when the file is
// gone by the time it is opened: programs create and remove short-lived
// files all the time, and such a file is absent from this scan.
Result<std::optional<std::string>> hash_file(FileSystem& fs, int dir, const std::string& name,
                                             const FileStat& seen) {
  auto file = open_regular_file_at(dir, name, fs);
  if (!file) {
    if (file.error() == ErrorCode::Io) {
      auto now = fs.stat_at(dir, name);
      if (!now && now.error() == ENOENT) return std::nullopt;
    }
    return std::unexpected(file.error());
  }
  auto digest = sha256_fd_hex(file->get());
  if (!digest) return std::unexpected(ErrorCode::Io);
  auto after = fs.stat_fd(file->get());
  if (!after) return std::unexpected(ErrorCode::Io);
  if (after->inode != seen.inode || after->size != seen.size || after->mtime_seconds != seen.mtime_seconds ||
      after->mtime_nanoseconds != seen.mtime_nanoseconds)
    return std::unexpected(ErrorCode::Busy);
  return std::optional<std::string>(std::move(*digest));
}

// A file as the walk found it, before its SHA-256 is known.
ScannedFile scanned_file(std::string path, const FileStat& stat) {
  ScannedFile file;
  file.path = std::move(path);
  file.size = stat.size;
  file.stamp_seconds = static_cast<std::uint64_t>(stat.mtime_seconds);
  file.stamp_nanoseconds = stat.mtime_nanoseconds;
  file.inode = stat.inode;
  file.device = stat.device;
  file.changed_seconds = stat.ctime_seconds;
  file.changed_nanoseconds = stat.ctime_nanoseconds;
  file.modified = file.stamp_seconds;
  return file;
}

// The folders of a walk opened again, one at a time, for hashing.
class FolderReopener {
 public:
  // The handle given for a folder removed since the walk listed it: its
  // files are absent from the scan.
  static constexpr int kGone = -1;

  FolderReopener(FileSystem& fs, const LocalWalk& walk) : fs_(fs), walk_(walk) {}

  Result<int> handle(std::uint32_t index) {
    const LocalWalk::Folder& folder = walk_.folders[index];
    if (folder.prefix.empty()) return walk_.root->get();
    if (index == open_index_) return open_.get();
    open_.reset();
    open_index_ = UINT32_MAX;
    const std::string relative = folder.prefix.substr(0, folder.prefix.size() - 1);
    auto dir = fs_.open_beneath(walk_.root->get(), relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!dir && dir.error() == ENOENT) return kGone;
    if (!dir) return std::unexpected(ErrorCode::Io);
    auto stat = fs_.stat_fd(dir->get());
    if (!stat || stat->inode != folder.inode || stat->device != folder.device) return std::unexpected(ErrorCode::Io);
    open_ = std::move(*dir);
    open_index_ = index;
    return open_.get();
  }

 private:
  FileSystem& fs_;
  const LocalWalk& walk_;
  UniqueFd open_;
  std::uint32_t open_index_ = UINT32_MAX;
};

// The walk hands out one folder's files together, most often already in
// path order, but takes the folders in another order (depth first, from the
// end of each folder's list). Putting whole folders in the order of their
// first paths then mostly leaves the files in path order with one
// comparison per folder; the caller checks and sorts file by file when not.
template <typename ByPath>
void order_by_folders(std::vector<const LocalWalk::File*>& files, const ByPath& by_path) {
  struct Run {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (runs.empty() || files[i]->folder != files[runs.back().begin]->folder) {
      runs.push_back({i, i + 1});
    } else {
      runs.back().end = i + 1;
    }
  }
  std::sort(runs.begin(), runs.end(),
            [&](const Run& a, const Run& b) { return by_path(files[a.begin], files[b.begin]); });
  std::vector<const LocalWalk::File*> ordered;
  ordered.reserve(files.size());
  for (const Run& run : runs) ordered.insert(ordered.end(), files.begin() + run.begin, files.begin() + run.end);
  files = std::move(ordered);
}

}  // namespace

Result<LocalWalk> walk_local_tree(const stdfs::path& sync_folder, const PreviousFingerprints& previous,
                                  const PreferredPaths& preferred, FileSystem& fs, FolderWatch* watch) {
  LocalWalk walk;
  LazySpellings spellings(preferred, previous);
  const SpellingLookup lookup = [&spellings, &walk](const std::string& key) {
    walk.spellings_asked = true;
    return spellings.find(key);
  };
  std::size_t last_serial = 0;
  const FileVisitor collect = [&](const FoundFile& found) -> Status {
    if (walk.folders.empty() || found.folder_serial != last_serial) {
      if (walk.folders.size() == UINT32_MAX) return std::unexpected(ErrorCode::Invalid);
      walk.folders.push_back({found.prefix, found.folder_stat.inode, found.folder_stat.device});
      last_serial = found.folder_serial;
    }
    walk.files.push_back({std::move(found.path), std::move(found.key), found.stat,
                          static_cast<std::uint32_t>(walk.folders.size() - 1)});
    return {};
  };
  if (auto walked = walk_folder_tree(sync_folder, fs, lookup, walk.skipped, collect, &walk.root,
                                     /*remove_download_leftovers=*/true, watch);
      !walked)
    return std::unexpected(walked.error());
  return walk;
}

std::optional<FileIdentity> identity_of(const ScannedFile& file) {
  if (file.changed_seconds < 0) return std::nullopt;
  return FileIdentity{.device = file.device,
                      .inode = file.inode,
                      .changed_seconds = static_cast<std::uint64_t>(file.changed_seconds),
                      .changed_nanoseconds = file.changed_nanoseconds};
}

Result<LocalScan> fingerprint_walk(LocalWalk walk, const std::map<std::string, Fingerprint>& previous,
                                   FileSystem& fs) {
  LocalScan scan;
  scan.skipped = std::move(walk.skipped);
  FolderReopener folders(fs, walk);
  // The walk meets each folder's files in key order, so the previous
  // fingerprint of a file is most often the one after the last found.
  std::optional<std::map<std::string, Fingerprint>::const_iterator> last;
  // Likewise a new file's key most often goes right after the last one.
  std::optional<std::map<std::string, ScannedFile>::iterator> last_added;
  for (LocalWalk::File& found : walk.files) {
    if (found.stat.mtime_seconds < 0) return std::unexpected(ErrorCode::Invalid);
    ScannedFile file = scanned_file(std::move(found.path), found.stat);
    auto before = previous.end();
    if (last && std::next(*last) != previous.end() && std::next(*last)->first == found.key) {
      before = std::next(*last);
    } else {
      before = previous.find(found.key);
    }
    if (before != previous.end()) last = before;
    if (before != previous.end() && before->second.path == file.path && before->second.size == file.size &&
        before->second.stamp_seconds == file.stamp_seconds &&
        before->second.stamp_nanoseconds == file.stamp_nanoseconds) {
      file.sha256 = before->second.sha256;
    } else {
      auto dir = folders.handle(found.folder);
      if (!dir) return std::unexpected(dir.error());
      if (*dir == FolderReopener::kGone) continue;
      const std::string name = file.path.substr(walk.folders[found.folder].prefix.size());
      auto digest = hash_file(fs, *dir, name, found.stat);
      if (!digest) return std::unexpected(digest.error());
      if (!*digest) continue;  // removed since the walk: absent from this scan
      file.sha256 = std::move(**digest);
    }
    const auto hint = last_added ? std::next(*last_added) : scan.files.end();
    const std::size_t before_count = scan.files.size();
    const auto added = scan.files.emplace_hint(hint, std::move(found.key), std::move(file));
    if (scan.files.size() == before_count) return std::unexpected(ErrorCode::Invalid);  // the key was there
    last_added = added;
  }
  return scan;
}

Result<LocalScan> scan_local_tree(const stdfs::path& sync_folder, const std::map<std::string, Fingerprint>& previous,
                                  const PreferredPaths& preferred, FileSystem& fs) {
  auto walk = walk_local_tree(
      sync_folder, [&]() -> const std::map<std::string, Fingerprint>& { return previous; }, preferred, fs);
  if (!walk) return std::unexpected(walk.error());
  return fingerprint_walk(std::move(*walk), previous, fs);
}

Result<std::optional<ScannedFile>> scan_file_at(int dir, const std::string& leaf, std::string path, FileSystem& fs) {
  auto seen = fs.stat_at(dir, leaf);
  if (!seen) {
    if (seen.error() == ENOENT) return std::nullopt;
    return std::unexpected(ErrorCode::Io);
  }
  if (seen->kind != FileKind::Regular) return std::nullopt;
  if (seen->mtime_seconds < 0) return std::unexpected(ErrorCode::Invalid);
  auto digest = hash_file(fs, dir, leaf, *seen);
  if (!digest) return std::unexpected(digest.error());
  if (!*digest) return std::nullopt;
  ScannedFile file = scanned_file(std::move(path), *seen);
  file.sha256 = std::move(**digest);
  return file;
}

std::map<std::string, Fingerprint> fingerprints_of(const LocalScan& scan) {
  std::map<std::string, Fingerprint> out;
  for (const auto& [key, file] : scan.files) {
    out.emplace_hint(out.end(), key,
                     Fingerprint{file.path, file.size, file.stamp_seconds, file.stamp_nanoseconds, file.sha256});
  }
  return out;
}

bool same_fingerprints(const LocalScan& scan, const std::map<std::string, Fingerprint>& fingerprints) {
  if (scan.files.size() != fingerprints.size()) return false;
  auto known = fingerprints.begin();
  for (const auto& [key, file] : scan.files) {
    const Fingerprint& print = known->second;
    if (known->first != key || print.path != file.path || print.size != file.size ||
        print.stamp_seconds != file.stamp_seconds || print.stamp_nanoseconds != file.stamp_nanoseconds ||
        print.sha256 != file.sha256)
      return false;
    ++known;
  }
  return true;
}

Result<LocalListing> list_local_files(const stdfs::path& folder, FileSystem& fs) {
  auto canonical = canonical_dir(folder);
  if (!canonical) return std::unexpected(canonical.error());
  LocalListing listing;
  std::map<std::string, LocalFile> by_key;
  const FileVisitor collect = [&](const FoundFile& found) -> Status {
    const std::uint64_t modified =
        found.stat.mtime_seconds < 0 ? 0 : static_cast<std::uint64_t>(found.stat.mtime_seconds);
    if (!by_key.emplace(std::move(found.key), LocalFile{std::move(found.path), found.stat.size, modified}).second)
      return std::unexpected(ErrorCode::Invalid);
    return {};
  };
  if (auto walked = walk_folder_tree(*canonical, fs, {}, listing.skipped, collect); !walked)
    return std::unexpected(walked.error());
  listing.files.reserve(by_key.size());
  for (auto& [key, file] : by_key) listing.files.push_back(std::move(file));
  return listing;
}

Result<ListedWalk> list_and_walk_local_files(const stdfs::path& folder, FileSystem& fs, FolderWatch* watch) {
  auto canonical = canonical_dir(folder);
  if (!canonical) return std::unexpected(canonical.error());
  const PreviousFingerprints none = []() -> const std::map<std::string, Fingerprint>& {
    static const std::map<std::string, Fingerprint> kNone;
    return kNone;
  };
  auto walk = walk_local_tree(*canonical, none, {}, fs, watch);
  if (!walk) return std::unexpected(walk.error());
  ListedWalk listed{.listing = {}, .walk = std::move(*walk)};
  std::vector<const LocalWalk::File*> files;
  files.reserve(listed.walk.files.size());
  for (const LocalWalk::File& file : listed.walk.files) files.push_back(&file);
  const auto by_path = [](const LocalWalk::File* a, const LocalWalk::File* b) { return a->path < b->path; };
  if (!std::is_sorted(files.begin(), files.end(), by_path)) {
    order_by_folders(files, by_path);
    if (!std::is_sorted(files.begin(), files.end(), by_path)) std::sort(files.begin(), files.end(), by_path);
  }
  listed.listing.files.reserve(files.size());
  for (const LocalWalk::File* file : files) {
    const std::uint64_t modified =
        file->stat.mtime_seconds < 0 ? 0 : static_cast<std::uint64_t>(file->stat.mtime_seconds);
    listed.listing.files.push_back(LocalFile{file->path, file->stat.size, modified});
  }
  listed.listing.skipped = listed.walk.skipped;
  return listed;
}

}  // namespace sc
