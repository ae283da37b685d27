#include "desktop-core/sync/local_scan.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/file_hash.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/paths/unicode_text.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {
namespace {

namespace stdfs = std::filesystem;

// A folder waiting to be walked: opened from its parent's handle when taken.
struct PendingFolder {
  std::shared_ptr<UniqueFd> parent;  // null for the sync folder itself
  std::string name;
  std::string prefix;      // relative path with a trailing '/', or ""
  std::string key_prefix;  // its key with a trailing '/', or ""
  std::uint64_t inode = 0;
};

struct Candidate {
  std::string name;
  std::string key;  // upper-cased name
  FileStat stat;
};

// One regular file found by the walk, with its folder. The visitor may take
// (move) `path` and `key`. The files of one folder are found one after the
// other; `folder_serial` tells the folders apart.
struct FoundFile {
  std::size_t folder_serial;
  const std::string& prefix;
  const FileStat& folder_stat;
  std::string& path;
  std::string& key;
  const FileStat& stat;
};

using FileVisitor = std::function<Status(const FoundFile&)>;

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
  LazySpellings(const PreferredPaths* preferred, const PreviousFingerprints* previous)
      : preferred_(preferred), previous_(previous) {}

  const std::string* find(const std::string& key) {
    if (!built_) {
      if (preferred_ != nullptr)
        spellings_ = preferred_spellings(*preferred_, previous_ != nullptr && *previous_ ? &(*previous_)() : nullptr);
      built_ = true;
    }
    auto it = spellings_.find(key);
    return it == spellings_.end() ? nullptr : &it->second;
  }

 private:
  const PreferredPaths* preferred_;
  const PreviousFingerprints* previous_;
  std::map<std::string, std::string> spellings_;
  bool built_ = false;
};

class Walker {
 public:
  Walker(FileSystem& fs, LazySpellings& spellings, std::vector<SkippedEntry>& skipped)
      : fs_(fs), spellings_(spellings), skipped_(skipped) {}

  Status walk(const stdfs::path& root) {
    auto opened = open_directory(root, fs_);
    if (!opened) return std::unexpected(ErrorCode::Io);
    root_ = std::make_shared<UniqueFd>(std::move(*opened));
    auto root_stat = fs_.stat_fd(root_->get());
    if (!root_stat) return std::unexpected(ErrorCode::Io);
    device_ = root_stat->device;
    if (auto done = walk_folder(root_, *root_stat, "", ""); !done) return done;
    while (!stack_.empty()) {
      PendingFolder next = std::move(stack_.back());
      stack_.pop_back();
      auto dir = open_dir_at(fs_, next.parent->get(), next.name);
      if (!dir) return std::unexpected(ErrorCode::Io);
      auto stat = fs_.stat_fd(dir->get());
      // The folder must still be the one that was listed.
      if (!stat || stat->inode != next.inode || stat->device != device_) return std::unexpected(ErrorCode::Io);
      if (auto done = walk_folder(std::make_shared<UniqueFd>(std::move(*dir)), *stat, next.prefix, next.key_prefix);
          !done)
        return done;
    }
    return {};
  }

  void set_visitor(FileVisitor visitor) { visit_ = std::move(visitor); }
  // The sync folder's handle, once walk has opened it.
  [[nodiscard]] std::shared_ptr<UniqueFd> root() const { return root_; }

 private:
  Status walk_folder(const std::shared_ptr<UniqueFd>& dir, const FileStat& dir_stat, const std::string& prefix,
                     const std::string& key_prefix) {
    ++folder_serial_;
    auto names = fs_.list_dir(dir->get());
    if (!names) return std::unexpected(ErrorCode::Io);
    std::vector<Candidate> candidates;
    candidates.reserve(names->size());
    for (auto& name : *names) {
      if (name.starts_with(kDownloadPrefix)) continue;
      // The relative path is only needed to report a skipped entry.
      const auto skip = [&](SkipReason reason) { skipped_.push_back({prefix + name, reason}); };
      if (!is_valid_utf8(name)) {
        skipped_.push_back({printable_utf8(prefix + name), SkipReason::NotUnicode});
        continue;
      }
      if (check_name(name) != NameFault::None) {
        skip(SkipReason::BreaksPathRules);
        continue;
      }
      auto key = unicode_upper(name);
      if (!key) {
        skip(SkipReason::BreaksPathRules);
        continue;
      }
      auto stat = fs_.stat_at(dir->get(), name);
      if (!stat) return std::unexpected(ErrorCode::Io);
      switch (stat->kind) {
        case FileKind::Link:
          skip(SkipReason::Link);
          continue;
        case FileKind::Directory:
          if (stat->mount_root || stat->device != device_) {
            skip(SkipReason::MountPoint);
            continue;
          }
          break;
        case FileKind::Regular:
          if (is_ignored_name(name)) continue;
          break;
        default:
          skip(SkipReason::NotRegularFile);
          continue;
      }
      candidates.push_back({std::move(name), std::move(*key), *stat});
    }

    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.key != b.key ? a.key < b.key : a.name < b.name;
    });
    for (std::size_t first = 0; first < candidates.size();) {
      std::size_t end = first + 1;
      while (end < candidates.size() && candidates[end].key == candidates[first].key) ++end;
      std::size_t kept = first;
      if (end - first > 1) {
        if (const std::string* spelling = spellings_.find(key_prefix + candidates[first].key)) {
          for (std::size_t i = first; i < end; ++i)
            if (prefix + candidates[i].name == *spelling) kept = i;
        }
        for (std::size_t i = first; i < end; ++i)
          if (i != kept) skipped_.push_back({prefix + candidates[i].name, SkipReason::SameKey});
      }
      const Candidate& c = candidates[kept];
      std::string path = prefix + c.name;
      std::string key = key_prefix + c.key;
      if (c.stat.kind == FileKind::Directory) {
        stack_.push_back({dir, c.name, path + "/", key + "/", c.stat.inode});
      } else if (auto done = visit_(FoundFile{folder_serial_, prefix, dir_stat, path, key, c.stat}); !done) {
        return done;
      }
      first = end;
    }
    return {};
  }

  FileSystem& fs_;
  LazySpellings& spellings_;
  std::vector<SkippedEntry>& skipped_;
  std::vector<PendingFolder> stack_;
  std::shared_ptr<UniqueFd> root_;
  std::uint64_t device_ = 0;
  std::size_t folder_serial_ = 0;
  FileVisitor visit_;
};

// Hashes one file, checking that it is still the file the walk saw and that
// it did not change while it was read.
Result<std::string> hash_file(FileSystem& fs, int dir, const std::string& name, const FileStat& seen) {
  auto file = open_regular_file_at(dir, name, fs);
  if (!file) return std::unexpected(file.error());
  auto digest = sha256_fd_hex(file->get());
  if (!digest) return std::unexpected(ErrorCode::Io);
  auto after = fs.stat_fd(file->get());
  if (!after) return std::unexpected(ErrorCode::Io);
  if (after->inode != seen.inode || after->size != seen.size || after->mtime_seconds != seen.mtime_seconds ||
      after->mtime_nanoseconds != seen.mtime_nanoseconds)
    return std::unexpected(ErrorCode::Busy);
  return digest;
}

// The folders of a walk opened again, one at a time, for hashing.
class FolderReopener {
 public:
  FolderReopener(FileSystem& fs, const LocalWalk& walk) : fs_(fs), walk_(walk) {}

  Result<int> handle(std::uint32_t index) {
    const LocalWalk::Folder& folder = walk_.folders[index];
    if (folder.prefix.empty()) return walk_.root->get();
    if (index == open_index_) return open_.get();
    open_.reset();
    open_index_ = UINT32_MAX;
    const std::string relative = folder.prefix.substr(0, folder.prefix.size() - 1);
    auto dir = fs_.open_beneath(walk_.root->get(), relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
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

}  // namespace

Result<LocalWalk> walk_local_tree(const stdfs::path& sync_folder, const PreviousFingerprints& previous,
                                  const PreferredPaths& preferred, FileSystem& fs) {
  LocalWalk walk;
  LazySpellings spellings(&preferred, &previous);
  Walker walker(fs, spellings, walk.skipped);
  std::size_t last_serial = 0;
  walker.set_visitor([&](const FoundFile& found) -> Status {
    if (walk.folders.empty() || found.folder_serial != last_serial) {
      if (walk.folders.size() == UINT32_MAX) return std::unexpected(ErrorCode::Invalid);
      walk.folders.push_back({found.prefix, found.folder_stat.inode, found.folder_stat.device});
      last_serial = found.folder_serial;
    }
    walk.files.push_back({std::move(found.path), std::move(found.key), found.stat,
                          static_cast<std::uint32_t>(walk.folders.size() - 1)});
    return {};
  });
  if (auto walked = walker.walk(sync_folder); !walked) return std::unexpected(walked.error());
  walk.root = walker.root();
  return walk;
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
    ScannedFile file;
    file.path = std::move(found.path);
    file.size = found.stat.size;
    file.stamp_seconds = static_cast<std::uint64_t>(found.stat.mtime_seconds);
    file.stamp_nanoseconds = found.stat.mtime_nanoseconds;
    file.inode = found.stat.inode;
    file.modified = file.stamp_seconds;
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
      const std::string name = file.path.substr(walk.folders[found.folder].prefix.size());
      auto digest = hash_file(fs, *dir, name, found.stat);
      if (!digest) return std::unexpected(digest.error());
      file.sha256 = std::move(*digest);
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
  LazySpellings spellings(nullptr, nullptr);
  Walker walker(fs, spellings, listing.skipped);
  walker.set_visitor([&](const FoundFile& found) -> Status {
    const std::uint64_t modified =
        found.stat.mtime_seconds < 0 ? 0 : static_cast<std::uint64_t>(found.stat.mtime_seconds);
    if (!by_key.emplace(std::move(found.key), LocalFile{std::move(found.path), found.stat.size, modified}).second)
      return std::unexpected(ErrorCode::Invalid);
    return {};
  });
  if (auto walked = walker.walk(*canonical); !walked) return std::unexpected(walked.error());
  listing.files.reserve(by_key.size());
  for (auto& [key, file] : by_key) listing.files.push_back(std::move(file));
  return listing;
}

}  // namespace sc
