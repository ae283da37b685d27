#include "desktop-core/sync/three_way_compare.h"

#include <optional>
#include <utility>

#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/transfer/download_entry.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/sync/conflict_copy.h"
#include "desktop-core/sync/guarded_local_change.h"

namespace sc {
namespace {

using EntryIndex = std::map<std::string, Entry>;
using LocalIndex = std::map<std::string, ScannedFile>;

bool holds_expired_part(const Entry& entry, const std::set<std::string>& expired) {
  if (expired.empty()) return false;
  for (const Part& part : entry.parts) {
    if (expired.contains(part.id)) return true;
  }
  return false;
}

// Same path text and content; both absent counts as the same file.
bool same_file(const ScannedFile* local, const Entry* entry) {
  if (local == nullptr || entry == nullptr) return local == nullptr && entry == nullptr;
  return local->path == entry->path && local->sha256 == entry->sha256;
}

bool server_unchanged(const Entry* baseline, const Entry* server) {
  if (baseline == nullptr || server == nullptr) return baseline == nullptr && server == nullptr;
  return *baseline == *server;
}

template <typename Map>
auto* find_in(Map& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// The state of one comparison: the indexes, the growing lists of the change
// and what was done on disk.
class Comparer {
 public:
  Comparer(const SyncRoot& root, TransferContext& context, std::span<const PublicKey32> signers,
           const CompareInput& input, const Clock& clock)
      : root_(root), context_(context), signers_(signers), input_(input), clock_(clock) {}

  Result<Comparison> run(const ProgressCallback& progress) {
    if (auto built = build_indexes(); !built) return std::unexpected(built.error());
    report_protected(progress);
    for (const auto& [key, file] : local_) {
      result_.fingerprints.emplace(
          key, Fingerprint{file.path, file.size, file.stamp_seconds, file.stamp_nanoseconds, file.sha256});
    }
    next_files_ = server_;
    result_.operation.catalog.trash = input_.server.trash;

    if (auto moved = detect_moves(); !moved) return std::unexpected(moved.error());
    if (auto looped = main_loop(); !looped) return std::unexpected(looped.error());
    if (download_left_) return std::unexpected(ErrorCode::Busy);

    result_.operation.catalog.format = kCatalogFormat;
    result_.operation.catalog.files.reserve(next_files_.size());
    for (auto& [key, entry] : next_files_) result_.operation.catalog.files.push_back(std::move(entry));
    return std::move(result_);
  }

 private:
  Status build_indexes() {
    Result<EntryIndex> baseline_index;
    if (input_.expired_parts.empty()) {
      baseline_index = index_catalog_files(input_.baseline);
    } else {
      Catalog baseline;
      for (const Entry& entry : input_.baseline.files) {
        if (!holds_expired_part(entry, input_.expired_parts)) baseline.files.push_back(entry);
      }
      baseline_index = index_catalog_files(baseline);
    }
    if (!baseline_index) return std::unexpected(baseline_index.error());
    baseline_ = std::move(*baseline_index);
    auto server_index = index_catalog_files(input_.server);
    if (!server_index) return std::unexpected(server_index.error());
    server_ = std::move(*server_index);
    local_ = input_.scan.files;
    return {};
  }

  void report_protected(const ProgressCallback& progress) {
    if (!progress) return;
    for (const auto& [key, entry] : server_) {
      const ScannedFile* local = find_in(local_, key);
      if (local != nullptr && same_file(local, &entry)) progress(SyncProgress{entry, FileState::protected_file()});
    }
  }

  // A file that disappeared from one name and appeared, with the same
  // content, under a name new to both catalogues, is one move: the entry
  // keeps its parts and only changes its path (and its parts' class when
  // the move crosses the «Всегда доступно» boundary).
  Status detect_moves() {
    std::map<std::string, std::vector<std::string>> gone;
    for (const auto& [key, entry] : baseline_) {
      if (is_ignored_name(entry.path) || in_layout_subfolder(entry.path) || local_.contains(key)) continue;
      const Entry* server = find_in(server_, key);
      if (server != nullptr && *server == entry) gone[entry.sha256].push_back(key);
    }
    std::map<std::string, std::vector<std::string>> appeared;
    for (const auto& [key, file] : local_) {
      if (baseline_.contains(key) || server_.contains(key) || input_.lost_paths.contains(key)) continue;
      appeared[file.sha256].push_back(key);
    }
    for (const auto& [sha256, gone_keys] : gone) {
      auto found = appeared.find(sha256);
      if (gone_keys.size() != 1 || found == appeared.end() || found->second.size() != 1) continue;
      const std::string& from_key = gone_keys.front();
      const std::string& to_key = found->second.front();
      auto entry_node = next_files_.extract(from_key);
      auto local_node = local_.extract(to_key);
      if (entry_node.empty() || local_node.empty()) return std::unexpected(ErrorCode::Trust);
      Entry entry = std::move(entry_node.mapped());
      const ScannedFile& file = local_node.mapped();
      const bool always = is_always_available(file.path);
      if (is_always_available(entry.path) != always) {
        for (const Part& part : entry.parts) result_.operation.marks.push_back(Mark{part.id, always});
        result_.operation.moves.push_back(Move{entry.path, file.path, entry.sha256});
      }
      entry.path = file.path;
      next_files_.insert_or_assign(to_key, std::move(entry));
      handled_.insert(from_key);
      handled_.insert(to_key);
    }
    return {};
  }

  // Every key of the three indexes once, in ascending byte order.
  Status main_loop() {
    auto b = baseline_.begin();
    auto s = server_.begin();
    auto l = local_.begin();
    while (b != baseline_.end() || s != server_.end() || l != local_.end()) {
      const std::string* key = nullptr;
      for (const std::string* candidate : {b != baseline_.end() ? &b->first : nullptr,
                                           s != server_.end() ? &s->first : nullptr,
                                           l != local_.end() ? &l->first : nullptr}) {
        if (candidate != nullptr && (key == nullptr || *candidate < *key)) key = candidate;
      }
      const std::string current = *key;
      const Entry* base = b != baseline_.end() && b->first == current ? &(b++)->second : nullptr;
      const Entry* server = s != server_.end() && s->first == current ? &(s++)->second : nullptr;
      const ScannedFile* local = l != local_.end() && l->first == current ? &(l++)->second : nullptr;
      if (handled_.contains(current) || input_.lost_paths.contains(current)) continue;
      if (server != nullptr ? is_ignored_name(server->path) : base != nullptr && is_ignored_name(base->path)) continue;
      if (auto decided = decide(current, base, server, local); !decided) return decided;
    }
    return {};
  }

  // The decision table.
  Status decide(const std::string& key, const Entry* base, const Entry* server, const ScannedFile* local) {
    const bool local_is_base = same_file(local, base);
    const bool local_is_server = same_file(local, server);
    if (local_is_base) {
      if (local_is_server) return {};
      if (server != nullptr) return download(*server, local);
      return remove_local(*local);
    }
    if (server_unchanged(base, server)) {
      if (local == nullptr) return trash(key, *base);
      if (base == nullptr) return upload(key, *local, /*new_file=*/true);
      if (local->sha256 == base->sha256) {
        Entry renamed = *base;
        renamed.path = local->path;
        next_files_.insert_or_assign(key, std::move(renamed));
        return {};
      }
      for (const Part& part : base->parts) result_.operation.purge.push_back(part.id);
      return upload(key, *local, /*new_file=*/false);
    }
    if (local_is_server) return {};
    if (local != nullptr) return conflict_copy(*local, server);
    return download(*server, nullptr);
  }

  Status upload(const std::string& key, const ScannedFile& local, bool new_file) {
    const std::uint64_t count = uploaded_parts_ + part_count(local.size);
    if (new_file && count > input_.budgets.upload_parts) return {};
    auto entry = new_entry(local, context_);
    if (!entry) return std::unexpected(entry.error());
    uploaded_parts_ = count;
    result_.operation.uploads.push_back(*entry);
    next_files_.insert_or_assign(key, std::move(*entry));
    return {};
  }

  Status trash(const std::string& key, const Entry& base) {
    if (result_.operation.trash.size() + base.parts.size() > input_.budgets.trash_parts) return {};
    auto node = next_files_.extract(key);
    Entry entry = node.empty() ? base : std::move(node.mapped());
    for (const Part& part : entry.parts) result_.operation.trash.push_back(part.id);
    result_.operation.catalog.trash.push_back(TrashEntry{std::move(entry), now_unix_seconds(clock_)});
    return {};
  }

  // The server's version replaces the local file, which must still be what
  // the scan saw; when it is not, the download waits and the comparison ends
  // with Busy after the other keys.
  Status download(const Entry& server, const ScannedFile* local) {
    std::optional<ScannedTarget> target;
    bool remove_after = false;
    if (local != nullptr) {
      auto parent = parent_of(local->path);
      if (!parent) return std::unexpected(parent.error());
      auto now = stat_if_unchanged(context_.fs, parent->dir.get(), parent->leaf, *local);
      if (!now) return std::unexpected(now.error());
      if (!*now) return leave_download(server.path);
      target = ScannedTarget{local->size, local->stamp_seconds, local->stamp_nanoseconds, (*now)->inode};
      // A local name that differs from the server's only in letter case is
      // another file where names are case-sensitive: the download then takes
      // the server's name as a new file and the local name is removed.
      if (local->path != server.path && !same_inode(server.path, **now)) {
        target.reset();
        remove_after = true;
      }
    }
    if (auto got = download_entry(root_.root, context_, signers_, server, target); !got) {
      if (got.error() == ErrorCode::Busy) return leave_download(server.path);
      return got;
    }
    result_.actions.push_back(LocalAction{LocalActionKind::Downloaded, server.path, {}});
    if (remove_after) return remove_local(*local);
    return {};
  }

  // Whether `path` names the file `seen` (true on a case-insensitive folder).
  bool same_inode(const std::string& path, const FileStat& seen) {
    auto parent = parent_of(path);
    if (!parent) return false;
    auto other = context_.fs.stat_at(parent->dir.get(), parent->leaf);
    return other && other->device == seen.device && other->inode == seen.inode;
  }

  // The sync folder, opened on the first local action: a pass that changes
  // nothing here opens nothing.
  Result<ParentFolder> parent_of(const std::string& relative_path) {
    if (!sync_dir_) {
      auto folder = open_directory(root_.root, context_.fs);
      if (!folder) return std::unexpected(ErrorCode::MissingFolder);
      sync_dir_ = std::move(*folder);
    }
    return open_parent_folder(context_.fs, sync_dir_.get(), relative_path);
  }

  Status leave_download(const std::string& path) {
    download_left_ = true;
    result_.actions.push_back(LocalAction{LocalActionKind::Deferred, path, {}});
    return {};
  }

  Status remove_local(const ScannedFile& local) {
    auto parent = parent_of(local.path);
    if (!parent) return std::unexpected(parent.error());
    auto removed = remove_if_unchanged(context_.fs, parent->dir.get(), parent->leaf, local);
    if (!removed) return std::unexpected(removed.error());
    const bool done = *removed == GuardedOutcome::Done;
    result_.actions.push_back(
        LocalAction{done ? LocalActionKind::Deleted : LocalActionKind::Deferred, local.path, {}});
    return {};
  }

  // Rows 9 and 10: the local version moves aside under a conflict name and
  // is uploaded; the server's version (when there is one) takes the name.
  Status conflict_copy(const ScannedFile& local, const Entry* server) {
    auto parent = parent_of(local.path);
    if (!parent) return std::unexpected(parent.error());
    auto name = conflict_copy_name(context_.fs, parent->dir.get(), local.path, local_, next_files_, clock_);
    if (!name) return std::unexpected(name.error());
    auto renamed = rename_if_unchanged(context_.fs, parent->dir.get(), parent->leaf, name->leaf, local);
    if (!renamed) return std::unexpected(renamed.error());
    if (*renamed == GuardedOutcome::Changed) {
      // Without the rename the server's version cannot take the name; it
      // waits with the file.
      result_.actions.push_back(LocalAction{LocalActionKind::Deferred, local.path, {}});
      if (server != nullptr) download_left_ = true;
      return {};
    }
    result_.actions.push_back(LocalAction{LocalActionKind::ConflictCopy, local.path, name->path});
    ScannedFile copy = local;
    copy.path = name->path;
    auto entry = new_entry(copy, context_);
    if (!entry) return std::unexpected(entry.error());
    result_.operation.uploads.push_back(*entry);
    next_files_.insert_or_assign(name->key, std::move(*entry));
    if (server != nullptr) return download(*server, nullptr);
    return {};
  }

  const SyncRoot& root_;
  TransferContext& context_;
  std::span<const PublicKey32> signers_;
  const CompareInput& input_;
  const Clock& clock_;

  EntryIndex baseline_;
  EntryIndex server_;
  LocalIndex local_;
  EntryIndex next_files_;
  std::set<std::string> handled_;
  UniqueFd sync_dir_;
  std::uint64_t uploaded_parts_ = 0;
  bool download_left_ = false;
  Comparison result_;
};

}  // namespace

Result<Comparison> compare_three_way(const SyncRoot& root, TransferContext& context,
                                     std::span<const PublicKey32> accepted_signers, const CompareInput& input,
                                     const Clock& clock, const ProgressCallback& progress) {
  Comparer comparer(root, context, accepted_signers, input, clock);
  return comparer.run(progress);
}

}  // namespace sc
