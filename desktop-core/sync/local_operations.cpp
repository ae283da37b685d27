/*
 * Deletes chosen items from the sync folder, restores or purges trash entries of the shared
 * catalogue, and compares the folder with that catalogue. A deletion checks every path before it
 * removes the first, then works through open directories and reports what is left. A trash change
 * fetches the head and its catalogue, builds the next version in memory, stores it and only then
 * publishes a head that names it. The comparison uses the same fetch but publishes nothing. Paths
 * are matched by their sanitized key, so that two spellings of one name meet.
 */
#include "desktop-core/sync/local_operations.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/catalog/folder_head.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/sync/local_scan.h"
#include "desktop-core/transfer/catalog_store.h"

namespace sc {
namespace {

// `relative` keeps the caller's spelling, in which leftovers are reported; `full` is the path that
// join_checked returned and that the removal uses.
struct Chosen {
  std::string relative;
  std::filesystem::path full;
};

// Chosen items in key order; two spellings of one key (two files where
// names are case-sensitive) are both kept, each under its own text.
using ChosenItems = std::map<std::pair<std::string, std::string>, Chosen>;

// A chosen folder holds this path (by its own text: "Docs" does not hold
// "docs/a.txt" where names are case-sensitive).
bool has_chosen_ancestor(const std::set<std::string>& chosen_paths, const std::string& relative) {
  // For "a/b/c.txt" this tries "a" and then "a/b". The whole path is not tried, so an item never
  // counts as its own ancestor.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    if (chosen_paths.contains(relative.substr(0, slash))) return true;
  }
  return false;
}

// Whether anything is still there under the full path (a failure to look
// other than "no such entry" counts as still there).
bool still_there(FileSystem& fs, const std::filesystem::path& full) {
  auto found = fs.stat_at(AT_FDCWD, full.string());
  // ENOTDIR means that a parent is no longer a directory, so the entry cannot be there either.
  return found || (found.error() != ENOENT && found.error() != ENOTDIR);
}

// The item is removed by its name within the opened parent, so a parent path that is swapped
// afterwards does not lead the removal elsewhere.
Status remove_chosen(const std::filesystem::path& full, FileSystem& fs) {
  auto parent = fs.open_beneath(AT_FDCWD, full.parent_path().string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!parent) return std::unexpected(ErrorCode::Io);
  return remove_tree_at(fs, parent->get(), full.filename().string());
}

std::string utc_date(std::uint64_t unix_seconds) {
  using namespace std::chrono;
  // The division drops the time of day: 1'700'000'000 / 86'400 gives day 19'675, which is
  // 2023-11-14.
  const sys_days day{days{static_cast<std::int64_t>(unix_seconds / 86'400)}};
  const year_month_day date{day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// `head` is filled before the catalogue is fetched, so it means something to the caller only when
// the whole call succeeds. It is then the head that the returned catalogue belongs to.
Result<Catalog> fetch_current(TransferContext& context, std::span<const PublicKey32> signers, Head& head) {
  auto fetched = fetch_head(context);
  if (!fetched) return std::unexpected(fetched.error());
  head = *fetched;
  return fetch_catalog(context, head, signers);
}

}  // namespace

// Removes depth first, each name relative to its open directory. The first failure ends the walk,
// and what was removed before it stays removed. Each level of nesting keeps one directory open
// while its children are handled.
Status remove_tree_at(FileSystem& fs, int dir, const std::string& name) {
  auto own = fs.stat_at(dir, name);
  if (!own) return std::unexpected(ErrorCode::Io);
  // Everything but a directory goes by its name alone; for a symbolic link that leaves its target
  // untouched.
  if (own->kind != FileKind::Directory) {
    if (!fs.unlink_at(dir, name, false)) return std::unexpected(ErrorCode::Io);
    return {};
  }
  auto parent = fs.stat_fd(dir);
  // Another file system mounted inside the tree is not entered. The device comparison alone would
  // miss a bind mount of the same file system, which has the same device number, hence the
  // mount_root test.
  if (!parent || own->mount_root || own->device != parent->device) return std::unexpected(ErrorCode::Io);
  {
    auto inner = open_dir_at(fs, dir, name);
    if (!inner) return std::unexpected(ErrorCode::Io);
    auto opened = fs.stat_fd(inner->get());
    // The name may have been swapped between the check and the open.
    if (!opened || opened->inode != own->inode || opened->device != own->device) {
      return std::unexpected(ErrorCode::Io);
    }
    auto names = fs.list_dir(inner->get());
    if (!names) return std::unexpected(ErrorCode::Io);
    for (const std::string& child : *names) {
      if (auto removed = remove_tree_at(fs, inner->get(), child); !removed) return removed;
    }
  }
  // A directory can be removed only when empty, so an entry added after the listing makes this
  // fail instead of being lost.
  if (!fs.unlink_at(dir, name, true)) return std::unexpected(ErrorCode::Io);
  return {};
}

// One path that fails a check refuses the whole request before anything is deleted. `remaining` is
// filled only once the removal has begun; after a failed check it is empty.
Status delete_local_items(const std::filesystem::path& sync_folder, std::span<const std::string> relative_paths,
                          FileSystem& fs, std::vector<std::string>* remaining) {
  if (remaining != nullptr) remaining->clear();
  auto folder = require_sync_dir(sync_folder, fs);
  if (!folder) return std::unexpected(folder.error());
  ChosenItems chosen;
  std::set<std::string> chosen_paths;
  for (const std::string& relative : relative_paths) {
    auto key = sanitize_path_component(relative);
    if (!key) return std::unexpected(key.error());
    if (is_layout_folder(relative)) return std::unexpected(ErrorCode::Invalid);
    auto full = join_checked(*folder, relative, fs);
    if (!full) return std::unexpected(full.error());
    auto attributes = fs.stat_at(AT_FDCWD, full->string());
    if (!attributes) return std::unexpected(ErrorCode::Io);
    // A link or mount point is refused only when chosen itself. A link inside a chosen folder is
    // unlinked along with the rest.
    if (attributes->kind == FileKind::Link || attributes->mount_root) return std::unexpected(ErrorCode::Invalid);
    // The same text given twice stays one item, since key and text together form the map's key.
    chosen.try_emplace({std::move(*key), relative}, Chosen{.relative = relative, .full = *full});
    chosen_paths.insert(relative);
  }
  // On a folder that ignores letter case two spellings name one entry, and
  // the second finds it gone with the first: what counts is that nothing
  // chosen is left.
  bool failed = false;
  for (const auto& [order, item] : chosen) {
    // The removal of the chosen folder above takes this item with it.
    if (has_chosen_ancestor(chosen_paths, item.relative)) continue;
    // A removal that failed because the item had already gone is not a failure. A real one stops
    // the loop, and the items not yet reached show up among the leftovers.
    if (auto removed = remove_chosen(item.full, fs); !removed && still_there(fs, item.full)) {
      failed = true;
      break;
    }
  }
  std::vector<std::string> left;
  // This looks at every chosen item, including those skipped for their ancestor. Something may
  // also stand there again without any removal having failed, if another program wrote it
  // meanwhile.
  for (const auto& [order, item] : chosen) {
    if (still_there(fs, item.full)) left.push_back(item.relative);
  }
  if (!failed && left.empty()) return {};
  if (remaining != nullptr) *remaining = std::move(left);
  return std::unexpected(ErrorCode::Io);
}

// The id of the first part stands for the whole entry; change_trash compares the caller's ids with
// it.
std::string trash_id(const TrashEntry& entry) {
  return entry.entry.parts.empty() ? std::string() : entry.entry.parts.front().id;
}

// With path "docs/a.txt", time 1'700'000'000 and n = 2, the prefix is "docs/" and the suffix is "
// (конфликт 2023-11-14 2)". Only the last component is cut; the folder part stays as it is.
std::string conflict_name(std::string_view path, std::uint64_t unix_seconds, std::uint32_t n) {
  const std::size_t slash = path.rfind('/');
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string date = utc_date(unix_seconds);
  const auto suffix = [&date](std::uint32_t number) {
    return " (конфликт " + date + " " + std::to_string(number) + ")";
  };
  // Cut for the longest suffix, so that every candidate of one file shares
  // its name part and each fits the folder's 255 bytes.
  std::string result(prefix);
  // The size is in bytes, so each Cyrillic letter of the suffix counts as two. The max keeps the
  // cut long enough even for an n above kMaxConflictNumber.
  result += cut_generated_name(name, suffix(std::max(n, kMaxConflictNumber)).size());
  result += suffix(n);
  return result;
}

// Restoring moves entries from the trash to the files of the next catalogue, and purging only
// drops them from the trash. `ids` are those that trash_id gives.
Status change_trash(const SyncRoot& root, TransferContext& context, std::span<const PublicKey32> accepted_signers,
                    std::span<const std::string> ids, bool restore, const Clock& clock) {
  auto folder = require_sync_dir(root.root, context.fs);
  if (!folder) return std::unexpected(folder.error());
  Head head;
  auto catalog = fetch_current(context, accepted_signers, head);
  if (!catalog) return std::unexpected(catalog.error());

  std::set<std::string> local_keys;
  // Only a restore needs free names, so a purge does without the listing.
  if (restore) {
    auto listing = list_local_files(*folder, context.fs);
    if (!listing) return std::unexpected(listing.error());
    for (const LocalFile& file : listing->files) {
      auto key = sanitize_path_component(file.path);
      if (!key) return std::unexpected(key.error());
      local_keys.insert(std::move(*key));
    }
  }
  auto files = index_catalog_files(*catalog);
  if (!files) return std::unexpected(files.error());

  const std::set<std::string> chosen(ids.begin(), ids.end());
  // Read once, so that all conflict names of one call carry the same date.
  const std::uint64_t now = now_unix_seconds(clock);
  // A path is taken when this folder, the catalogue or the disk has it.
  auto taken = [&](const std::string& path) -> Result<bool> {
    auto key = sanitize_path_component(path);
    if (!key) return std::unexpected(key.error());
    // `files` also holds the entries restored earlier in this call. Of two trashed "a.txt" with
    // that path free, the first gets it and the second becomes conflict number 1.
    if (local_keys.contains(*key) || files->contains(*key)) return true;
    // A name longer than this file system holds names nothing here (the
    // sync pass leaves such a file to the computers that can hold it).
    if (!fits_local_names(path)) return false;
    auto full = join_checked(*folder, path, context.fs);
    if (!full) return std::unexpected(full.error());
    return context.fs.stat_at(AT_FDCWD, full->string()).has_value();
  };

  std::vector<std::string> change_list;
  std::vector<TrashEntry> stays;
  for (const TrashEntry& item : catalog->trash) {
    if (!chosen.contains(trash_id(item))) {
      stays.push_back(item);
      continue;
    }
    // A file with an ignored name cannot be restored and stays in the trash, but it can still be
    // purged.
    if (restore && is_ignored_name(item.entry.path)) {
      stays.push_back(item);
      continue;
    }
    // The change lists the ids of all parts, not just the first one that names the entry.
    for (const Part& part : item.entry.parts) change_list.push_back(part.id);
    if (!restore) continue;
    std::string path = item.entry.path;
    auto busy = taken(path);
    if (!busy) return std::unexpected(busy.error());
    for (std::uint32_t n = 1; *busy; ++n) {
      if (n > kMaxConflictNumber) return std::unexpected(ErrorCode::Conflict);
      // Each candidate is built from the original path, so suffixes do not pile up.
      path = conflict_name(item.entry.path, now, n);
      busy = taken(path);
      if (!busy) return std::unexpected(busy.error());
    }
    auto key = sanitize_path_component(path);
    if (!key) return std::unexpected(key.error());
    Entry restored = item.entry;
    restored.path = path;
    files->emplace(std::move(*key), std::move(restored));
  }
  // Nothing chosen was found in the trash, or nothing that may be restored; the call ends before
  // anything is stored.
  if (change_list.empty()) return std::unexpected(ErrorCode::Conflict);
  // At the largest value the version + 1 below would wrap round to 0.
  if (head.version == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(ErrorCode::Trust);

  Catalog next{.format = kCatalogFormat, .version = head.version + 1, .files = {}, .trash = std::move(stays)};
  next.files.reserve(files->size());
  for (auto& [key, entry] : *files) next.files.push_back(std::move(entry));
  auto catalog_id = new_object_id(context.random);
  if (!catalog_id) return std::unexpected(catalog_id.error());
  // The catalogue has to be stored before the head names it. A failure here leaves the published
  // head as it was.
  if (auto stored = store_catalog(context, next, *catalog_id); !stored) return stored;

  HeadChange change;
  (restore ? change.restore : change.purge_trash) = std::move(change_list);
  // The fetch and the store take time in which the folder may have gone, so it is checked again
  // just before the change takes effect.
  if (auto again = require_sync_dir(root.root, context.fs); !again) return std::unexpected(again.error());
  // The version passed is the one that `next` was built from, so both describe the same step.
  auto published = publish_head(context, head.version, *catalog_id, change);
  if (!published) return std::unexpected(published.error());
  return {};
}

Status check_folder_catalog(const SyncRoot& root, TransferContext& context,
                            std::span<const PublicKey32> accepted_signers) {
  Head head;
  auto catalog = fetch_current(context, accepted_signers, head);
  if (!catalog) return std::unexpected(catalog.error());
  auto scan = scan_local_tree(root.root, {}, {}, context.fs);
  if (!scan) return std::unexpected(scan.error());
  auto files = index_catalog_files(*catalog);
  if (!files) return std::unexpected(files.error());
  // Each counted file must match a catalogue entry in key, exact spelling and digest. As the keys
  // are distinct, equal counts then prove that the catalogue holds nothing more: two matching
  // files against three entries still end in Conflict.
  std::size_t counted = 0;
  for (const auto& [key, file] : scan->files) {
    if (is_ignored_name(file.path)) continue;
    ++counted;
    auto found = files->find(key);
    if (found == files->end() || found->second.path != file.path || found->second.sha256 != file.sha256) {
      return std::unexpected(ErrorCode::Conflict);
    }
  }
  if (counted != files->size()) return std::unexpected(ErrorCode::Conflict);
  return {};
}

}  // namespace sc
