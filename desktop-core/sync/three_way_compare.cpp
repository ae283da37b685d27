#include "desktop-core/sync/three_way_compare.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/transfer/download_entry.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/sync/conflict_copy.h"
#include "desktop-core/sync/guarded_local_change.h"

namespace sc {
namespace {

// A catalogue's files by path key, ascending, one entry per key (the last of
// the list wins, as for a map filled in list order). The entries stay in
// their catalogue; the index only points at them.
struct IndexedEntry {
  std::string key;
  const Entry* entry = nullptr;
};
using EntryIndex = std::vector<IndexedEntry>;
using LocalIndex = std::map<std::string, ScannedFile>;

bool holds_expired_part(const Entry& entry, const std::set<std::string>& expired) {
  if (expired.empty()) return false;
  for (const Part& part : entry.parts) {
    if (expired.contains(part.id)) return true;
  }
  return false;
}

// The catalogue's files (less those holding a part of `expired`, when given)
// in key order; the path rules' error for the first path in list order that
// breaks them. `keys`, when given, are the files' keys in list order (taken,
// not worked out again); `in_list_order` tells whether the list was already
// in strictly ascending key order.
Result<EntryIndex> index_entries(const Catalog& catalog, std::vector<std::string>* keys,
                                 const std::set<std::string>* expired, bool* in_list_order = nullptr) {
  EntryIndex index;
  index.reserve(catalog.files.size());
  bool ordered = true;
  for (std::size_t i = 0; i < catalog.files.size(); ++i) {
    const Entry& entry = catalog.files[i];
    if (expired != nullptr && holds_expired_part(entry, *expired)) continue;
    std::string key;
    if (keys != nullptr) {
      key = std::move((*keys)[i]);
    } else {
      auto made = sanitize_path_component(entry.path);
      if (!made) return std::unexpected(made.error());
      key = std::move(*made);
    }
    if (!index.empty() && !(index.back().key < key)) ordered = false;
    index.push_back(IndexedEntry{std::move(key), &entry});
  }
  if (in_list_order != nullptr) *in_list_order = ordered;
  // Catalogues are written in key order, so sorting is rarely needed.
  if (!ordered) {
    std::stable_sort(index.begin(), index.end(),
                     [](const IndexedEntry& a, const IndexedEntry& b) { return a.key < b.key; });
    // Of equal keys the later entry of the list wins.
    EntryIndex unique;
    unique.reserve(index.size());
    for (auto& item : index) {
      if (!unique.empty() && unique.back().key == item.key) {
        unique.back() = std::move(item);
      } else {
        unique.push_back(std::move(item));
      }
    }
    index = std::move(unique);
  }
  return index;
}

const Entry* find_entry(const EntryIndex& index, const std::string& key) {
  auto found = std::lower_bound(index.begin(), index.end(), key,
                                [](const IndexedEntry& item, const std::string& wanted) { return item.key < wanted; });
  return found != index.end() && found->key == key ? found->entry : nullptr;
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

const ScannedFile* find_local(const LocalIndex& local, const std::string& key) {
  auto found = local.find(key);
  return found == local.end() ? nullptr : &found->second;
}

// The rows of the decision table, as what they do.
enum class Verdict : std::uint8_t {
  Nothing,        // rows 1 and 8
  Download,       // rows 2 and 11
  RemoveLocal,    // row 3
  Trash,          // row 4
  NewFile,        // row 5
  PathUpdate,     // row 6
  OtherSpelling,  // row 7 under another spelling of the name
  Changed,        // row 7
  ConflictCopy,   // rows 9 and 10
};

Verdict verdict_of(const Entry* base, const Entry* server, const ScannedFile* local) {
  const bool local_is_base = same_file(local, base);
  const bool local_is_server = same_file(local, server);
  if (local_is_base) {
    if (local_is_server) return Verdict::Nothing;
    return server != nullptr ? Verdict::Download : Verdict::RemoveLocal;
  }
  if (server_unchanged(base, server)) {
    if (local == nullptr) return Verdict::Trash;
    if (base == nullptr) return Verdict::NewFile;
    if (local->sha256 == base->sha256) return Verdict::PathUpdate;
    if (local->path != base->path) return Verdict::OtherSpelling;
    return Verdict::Changed;
  }
  if (local_is_server) return Verdict::Nothing;
  if (local != nullptr) return Verdict::ConflictCopy;
  return Verdict::Download;
}

// The state of one comparison: the indexes, the growing lists of the change
// and what was done on disk.
class Comparer {
  // One key with what each side holds under it.
  struct Row {
    const std::string* key;
    const Entry* base;
    const Entry* server;
    const ScannedFile* local;
    bool out_of_reach = false;
  };

 public:
  Comparer(const SyncRoot& root, TransferContext& context, std::span<const PublicKey32> signers,
           const CompareInput& input, const Clock& clock, TakenIn* taken_in, const RecordIntake& record_intake)
      : root_(root),
        context_(context),
        signers_(signers),
        input_(input),
        clock_(clock),
        taken_in_(taken_in),
        record_intake_(record_intake),
        flushes_(context.fs) {}

  // The folders that took downloads reach the disk before the caller can
  // record those downloads in a journal; when that fails, none of them is
  // given as taken in.
  Result<Comparison> run(const ProgressCallback& progress) {
    progress_ = &progress;
    auto result = compare(progress);
    if (auto flushed = flushes_.flush(); !flushed) {
      if (taken_in_ != nullptr) taken_in_->clear();
      if (result) return std::unexpected(flushed.error());
    }
    return result;
  }

 private:
  Result<Comparison> compare(const ProgressCallback& progress) {
    if (auto built = build_indexes(); !built) return std::unexpected(built.error());
    build_rows();
    for (const SkippedEntry& skipped : input_.scan.skipped) {
      if (skipped.reason == SkipReason::SameKey) twins_.insert(skipped.path);
    }
    report_protected(progress);
    result_.operation.catalog.trash = input_.server.trash;

    if (auto moved = detect_moves(); !moved) return std::unexpected(moved.error());
    if (record_intake_) {
      if (auto planned = planned_intake(); !planned.empty()) {
        if (auto recorded = record_intake_(std::move(planned)); !recorded) return std::unexpected(recorded.error());
      }
    }
    if (auto looped = main_loop(); !looped) return std::unexpected(looped.error());
    remove_emptied_folder_twins();
    if (download_left_) return std::unexpected(ErrorCode::Busy);

    result_.operation.catalog.format = kCatalogFormat;
    // Compared in key order: a server list written in another order is
    // still the same list.
    result_.files_as_server = server_.size() == input_.server.files.size() && changes_keep_server();
    if (!result_.files_as_server || !input_.leave_unchanged_files) write_next_files(result_.operation.catalog.files);
    return std::move(result_);
  }

  Status build_indexes() {
    const bool keys_given = input_.server_keys != nullptr && input_.server_keys->size() == input_.server.files.size();
    auto server_index =
        index_entries(input_.server, keys_given ? input_.server_keys : nullptr, nullptr);
    if (!server_index) return std::unexpected(server_index.error());
    server_ = std::move(*server_index);
    // A baseline equal to the server catalogue (which holds no expired part
    // any more) has the same index.
    if (input_.baseline_equals_server) return {};
    auto baseline_index =
        index_entries(input_.baseline, nullptr, input_.expired_parts.empty() ? nullptr : &input_.expired_parts);
    if (!baseline_index) return std::unexpected(baseline_index.error());
    own_baseline_ = std::move(*baseline_index);
    baseline_ = &own_baseline_;
    return {};
  }

  const EntryIndex& baseline() const { return *baseline_; }

  // Every key of the three indexes once, in ascending byte order, with what
  // each side holds under it. The indexes do not change afterwards, so the
  // key pointers stay valid.
  void build_rows() {
    rows_.reserve(std::max(server_.size(), local_.size()));
    auto b = baseline().begin();
    auto s = server_.begin();
    auto l = local_.begin();
    const auto b_end = baseline().end();
    while (b != b_end || s != server_.end() || l != local_.end()) {
      const std::string* key = nullptr;
      const std::string* candidates[] = {b != b_end ? &b->key : nullptr, s != server_.end() ? &s->key : nullptr,
                                         l != local_.end() ? &l->first : nullptr};
      for (const std::string* candidate : candidates) {
        if (candidate != nullptr && (key == nullptr || *candidate < *key)) key = candidate;
      }
      Row row{key, nullptr, nullptr, nullptr};
      if (b != b_end && b->key == *key) row.base = (b++)->entry;
      if (s != server_.end() && s->key == *key) row.server = (s++)->entry;
      if (l != local_.end() && l->first == *key) row.local = &(l++)->second;
      // A server file whose name (or a folder name on its way) this file
      // system cannot hold is left where it is: never downloaded, and never
      // taken for a deletion here, since no local file can ever match it.
      if (row.server != nullptr && !fits_local_names(row.server->path)) {
        row.out_of_reach = true;
        if (!is_ignored_name(row.server->path)) {
          result_.skipped.push_back(SkippedEntry{row.server->path, SkipReason::NameTooLong});
        }
      }
      rows_.push_back(row);
    }
  }

  void report_protected(const ProgressCallback& progress) {
    if (!progress) return;
    for (const Row& row : rows_) {
      if (row.server != nullptr && row.local != nullptr && same_file(row.local, row.server)) {
        progress(SyncProgress{*row.server, FileState::protected_file(), row.local->modified});
      }
    }
  }

  // ---- The next file list: the server's files with this pass's changes
  // laid over them (an empty value removes the server's entry).

  bool next_contains(const std::string& key) const {
    if (auto changed = changes_.find(key); changed != changes_.end()) return changed->second.has_value();
    return find_entry(server_, key) != nullptr;
  }

  // Takes the entry out of the next list.
  std::optional<Entry> next_take(const std::string& key) {
    if (auto changed = changes_.find(key); changed != changes_.end()) {
      std::optional<Entry> taken = std::move(changed->second);
      changed->second.reset();
      return taken;
    }
    const Entry* server = find_entry(server_, key);
    if (server == nullptr) return std::nullopt;
    changes_.emplace(key, std::nullopt);
    return *server;
  }

  void next_put(const std::string& key, Entry entry) { changes_.insert_or_assign(key, std::move(entry)); }

  // Every change puts back what the server holds under its key.
  bool changes_keep_server() const {
    for (const auto& [key, entry] : changes_) {
      const Entry* server = find_entry(server_, key);
      if (!entry || server == nullptr || !(*entry == *server)) return false;
    }
    return true;
  }

  // The next file list in key order.
  void write_next_files(std::vector<Entry>& files) {
    files.reserve(server_.size() + changes_.size());
    auto server = server_.begin();
    auto changed = changes_.begin();
    while (server != server_.end() || changed != changes_.end()) {
      if (changed == changes_.end() || (server != server_.end() && server->key < changed->first)) {
        files.push_back(*server->entry);
        ++server;
        continue;
      }
      if (server != server_.end() && server->key == changed->first) ++server;
      if (changed->second) files.push_back(std::move(*changed->second));
      ++changed;
    }
  }

  // A file that disappeared from one name and appeared, with the same
  // content, under a name new to both catalogues, is one move: the entry
  // keeps its parts and only changes its path (and its parts' class when
  // the move crosses the «Всегда доступно» boundary).
  Status detect_moves() {
    std::map<std::string, std::vector<std::string>> gone;
    std::map<std::string, std::vector<std::string>> appeared;
    for (const Row& row : rows_) {
      if (row.out_of_reach) continue;
      if (row.base != nullptr) {
        const Entry& entry = *row.base;
        if (row.local != nullptr || is_ignored_name(entry.path) || in_layout_subfolder(entry.path)) continue;
        if (row.server != nullptr && *row.server == entry) gone[entry.sha256].push_back(*row.key);
        continue;
      }
      if (row.local == nullptr || row.server != nullptr || input_.lost_paths.contains(*row.key)) continue;
      appeared[row.local->sha256].push_back(*row.key);
    }
    for (const auto& [sha256, gone_keys] : gone) {
      auto found = appeared.find(sha256);
      if (gone_keys.size() != 1 || found == appeared.end() || found->second.size() != 1) continue;
      const std::string& from_key = gone_keys.front();
      const std::string& to_key = found->second.front();
      auto taken = next_take(from_key);
      const ScannedFile* file = find_local(local_, to_key);
      if (!taken || file == nullptr || !moved_locals_.insert(to_key).second) return std::unexpected(ErrorCode::Trust);
      Entry entry = std::move(*taken);
      const bool always = is_always_available(file->path);
      if (is_always_available(entry.path) != always) {
        for (const Part& part : entry.parts) result_.operation.marks.push_back(Mark{part.id, always});
        result_.operation.moves.push_back(Move{entry.path, file->path, entry.sha256});
      }
      entry.path = file->path;
      next_put(to_key, std::move(entry));
      handled_.insert(from_key);
      handled_.insert(to_key);
    }
    return {};
  }

  // Whether the main loop decides the row: a key a detected move handled, a
  // lost path, a name this computer cannot hold and an ignored name are
  // left alone.
  bool decided_in_loop(const Row& row) const {
    const std::string& key = *row.key;
    if (handled_.contains(key) || input_.lost_paths.contains(key) || row.out_of_reach) return false;
    if (row.server != nullptr) return !is_ignored_name(row.server->path);
    return row.base == nullptr || !is_ignored_name(row.base->path);
  }

  // What the main loop will take in from the server, in its order: the
  // server's entry for every download (also the one after a conflict copy),
  // and the local file for every deletion of a file the server no longer
  // holds. Each names the local file that stands under its key now (or
  // nothing), so that a later pass can tell whether the record was carried
  // out from whether that file is still there.
  std::vector<IntakeRecord> planned_intake() const {
    std::vector<IntakeRecord> planned;
    for (const Row& row : rows_) {
      if (!decided_in_loop(row)) continue;
      const auto before = [&row]() -> std::optional<StoodThere> {
        if (row.local == nullptr) return StoodThere{};
        auto identity = identity_of(*row.local);
        if (!identity) return std::nullopt;
        return StoodThere{*identity};
      };
      switch (verdict_of(row.base, row.server, row.local)) {
        case Verdict::Download:
        case Verdict::ConflictCopy:
          if (row.server != nullptr) {
            planned.push_back(IntakeRecord{.path = row.server->path,
                                           .sha256 = row.server->sha256,
                                           .entry = *row.server,
                                           .before = before()});
          }
          break;
        case Verdict::RemoveLocal:
          planned.push_back(IntakeRecord{.path = row.local->path,
                                         .sha256 = row.local->sha256,
                                         .entry = std::nullopt,
                                         .before = before()});
          break;
        default:
          break;
      }
    }
    return planned;
  }

  // Every key once, in ascending byte order. A local file that a detected
  // move took is handled with its move.
  Status main_loop() {
    for (const Row& row : rows_) {
      if (!decided_in_loop(row)) continue;
      if (auto decided = decide(*row.key, row.base, row.server, row.local); !decided) return decided;
    }
    return {};
  }

  // The decision table.
  Status decide(const std::string& key, const Entry* base, const Entry* server, const ScannedFile* local) {
    switch (verdict_of(base, server, local)) {
      case Verdict::Nothing:
        return {};
      case Verdict::Download:
        return download(key, *server, local);
      case Verdict::RemoveLocal:
        if (auto removed = remove_local(*local, &key); !removed) return std::unexpected(removed.error());
        return {};
      case Verdict::Trash:
        return trash(key, *base).status;
      case Verdict::NewFile:
        return upload(key, *local, /*new_file=*/true);
      case Verdict::PathUpdate: {
        Entry renamed = *base;
        renamed.path = local->path;
        next_put(key, std::move(renamed));
        return {};
      }
      case Verdict::OtherSpelling: {
        // Other content under another spelling of the name is another file
        // (two names of one key where names are case-sensitive, the
        // baseline's one deleted): the baseline's file goes to the trash, not
        // away with its parts, and this one is new.
        auto trashed = trash(key, *base);
        if (!trashed.status || !trashed.done) return trashed.status;
        return upload(key, *local, /*new_file=*/true);
      }
      case Verdict::Changed:
        for (const Part& part : base->parts) result_.operation.purge.push_back(part.id);
        return upload(key, *local, /*new_file=*/false);
      case Verdict::ConflictCopy:
        return conflict_copy(key, *local, server);
    }
    return {};
  }

  Status upload(const std::string& key, const ScannedFile& local, bool new_file) {
    const std::uint64_t count = uploaded_parts_ + part_count(local.size);
    if (new_file && count > input_.budgets.upload_parts) return {};
    auto entry = new_entry(local, context_);
    if (!entry) return std::unexpected(entry.error());
    uploaded_parts_ = count;
    result_.operation.uploads.push_back(*entry);
    next_put(key, std::move(*entry));
    return {};
  }

  // A deletion, or none when the trash budget is spent (done false).
  struct Trashed {
    Status status;
    bool done = false;
  };
  Trashed trash(const std::string& key, const Entry& base) {
    if (result_.operation.trash.size() + base.parts.size() > input_.budgets.trash_parts) return {};
    auto taken = next_take(key);
    Entry entry = taken ? std::move(*taken) : base;
    for (const Part& part : entry.parts) result_.operation.trash.push_back(part.id);
    result_.operation.catalog.trash.push_back(TrashEntry{std::move(entry), now_unix_seconds(clock_)});
    return {{}, true};
  }

  // The server's version replaces the local file, which must still be what
  // the scan saw; when it is not, the download waits and the comparison ends
  // with Busy after the other keys.
  Status download(const std::string& key, const Entry& server, const ScannedFile* local) {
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
    Twin twin;
    if (!target && in_twin(server.path)) {
      auto looked = look_at_twin(server);
      if (!looked) return std::unexpected(looked.error());
      twin = *looked;
      if (twin.way == TwinWay::Left) return leave_download(server.path);
      if (twin.way == TwinWay::Replace) target = twin.target;
    }
    if (twin.way != TwinWay::Taken) {
      if (auto got = download_entry(root_.root, context_, signers_, server, target, &flushes_); !got) {
        if (got.error() == ErrorCode::Busy) return leave_download(server.path);
        return got;
      }
    }
    result_.actions.push_back(LocalAction{LocalActionKind::Downloaded, server.path, {}});
    if (taken_in_ != nullptr) taken_in_->insert_or_assign(key, server);
    // The file now holds the published catalogue's version here too.
    if (progress_ != nullptr && *progress_) (*progress_)(SyncProgress{server, FileState::protected_file()});
    if (remove_after) {
      auto removed = remove_local(*local, nullptr);
      if (!removed) return std::unexpected(removed.error());
      if (!*removed) return {};
      remove_emptied_spellings(local->path, server.path);
    }
    // The name no longer has a second spelling beside it.
    if (twins_.contains(server.path)) result_.settled_twins.push_back(server.path);
    return {};
  }

  // After the old spelling of a name went for the server's: each folder of
  // the old path that is spelt otherwise than the server's (a folder renamed
  // in letter case elsewhere) goes too once it is empty, so that no second
  // spelling of the folder stays for a later walk to keep instead of the
  // server's, with every file beneath the server's spelling taken for gone.
  // A folder that still holds anything stays (the removal fails); one that
  // holds only emptied folders goes once a walk skips it as a twin.
  void remove_emptied_spellings(const std::string& old_path, const std::string& server_path) {
    std::string old_folder = old_path;
    std::string new_folder = server_path;
    for (;;) {
      const auto old_end = old_folder.rfind('/');
      const auto new_end = new_folder.rfind('/');
      if (old_end == std::string::npos || new_end == std::string::npos) return;
      old_folder.resize(old_end);
      new_folder.resize(new_end);
      if (old_folder == new_folder) return;
      auto parent = parent_of(old_folder);
      if (!parent) return;
      if (!context_.fs.unlink_at(parent->dir.get(), parent->leaf, /*directory=*/true)) return;
      // A folder twin the scan skipped has no other spelling beside it now.
      if (twins_.contains(new_folder)) result_.settled_twins.push_back(new_folder);
    }
  }

  // A folder the scan skipped as a second spelling of a folder the server
  // spells otherwise, holding no file any more (a pass that took a folder's
  // letter-case rename in was ended after it had moved every file out of
  // the old spelling): it goes, as it would have at the end of that pass.
  void remove_emptied_folder_twins() {
    for (const std::string& twin : twins_) {
      if (!server_spells_folder_otherwise(twin)) continue;
      auto parent = parent_of(twin);
      if (!parent) continue;
      if (remove_empty_folder_tree(context_.fs, parent->dir.get(), parent->leaf)) {
        result_.settled_twins.push_back(twin);
      }
    }
  }

  // Whether the server holds a file beneath another spelling of the folder
  // `folder`.
  bool server_spells_folder_otherwise(const std::string& folder) const {
    auto key = sanitize_path_component(folder);
    if (!key) return false;
    const std::string below = *key + "/";
    const auto first = std::lower_bound(server_.begin(), server_.end(), below,
                                        [](const IndexedEntry& item, const std::string& k) { return item.key < k; });
    if (first == server_.end() || !first->key.starts_with(below)) return false;
    // Keys keep the path's folders, so the server's spelling of the folder
    // is the path's first names, as many as `folder` has.
    const std::string& path = first->entry->path;
    std::size_t end = 0;
    for (std::size_t from = 0, names = std::ranges::count(folder, '/') + 1; names > 0; --names, from = end + 1) {
      end = path.find('/', from);
      if (end == std::string::npos) return false;
    }
    return std::string_view(path).substr(0, end) != folder;
  }

  // Whether `path` is a twin the scan skipped or lies in a folder that is
  // one (a folder renamed in letter case, half taken in by a pass that was
  // ended: its files stand under both spellings).
  bool in_twin(const std::string& path) const {
    if (twins_.empty()) return false;
    if (twins_.contains(path)) return true;
    for (auto end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1)) {
      if (twins_.contains(path.substr(0, end))) return true;
    }
    return false;
  }

  // What a download does about a twin that holds the server's spelling of
  // its name (see the header).
  enum class TwinWay : std::uint8_t {
    Place,    // the name is free (or holds no regular file): placed as usual
    Taken,    // the twin holds the server's version: nothing to download
    Replace,  // the twin is an earlier pass's download: replaced as `target`
    Left,     // the twin changed while it was looked at: left for the next pass
  };
  struct Twin {
    TwinWay way = TwinWay::Place;
    std::optional<ScannedTarget> target;
  };

  Result<Twin> look_at_twin(const Entry& server) {
    auto parent = parent_of(server.path);
    // In a folder twin, the file's own folder may not be there yet: the
    // download makes it.
    if (!parent && !twins_.contains(server.path)) return Twin{};
    if (!parent) return std::unexpected(parent.error());
    auto scanned = scan_file_at(parent->dir.get(), parent->leaf, server.path, context_.fs);
    if (!scanned && scanned.error() == ErrorCode::Busy) return Twin{TwinWay::Left, {}};
    if (!scanned) return std::unexpected(scanned.error());
    if (!*scanned) return Twin{};
    const ScannedFile& file = **scanned;
    if (file.sha256 == server.sha256) return Twin{TwinWay::Taken, {}};
    if (placed_by_earlier_pass(file)) {
      return Twin{TwinWay::Replace, ScannedTarget{file.size, file.stamp_seconds, file.stamp_nanoseconds, file.inode}};
    }
    auto aside = move_aside(file);
    if (!aside) return std::unexpected(aside.error());
    return Twin{*aside ? TwinWay::Place : TwinWay::Left, {}};
  }

  // Whether an earlier pass recorded it was about to download this very
  // content under this very spelling.
  bool placed_by_earlier_pass(const ScannedFile& file) const {
    return std::any_of(input_.earlier_intake.begin(), input_.earlier_intake.end(), [&](const IntakeRecord& record) {
      return record.entry && record.path == file.path && record.sha256 == file.sha256;
    });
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

  // `key`, when given, records the deletion as taken in from the server.
  // False when the file changed since the scan and stays.
  Result<bool> remove_local(const ScannedFile& local, const std::string* key) {
    auto parent = parent_of(local.path);
    if (!parent) return std::unexpected(parent.error());
    auto removed = remove_if_unchanged(context_.fs, parent->dir.get(), parent->leaf, local);
    if (!removed) return std::unexpected(removed.error());
    const bool done = *removed == GuardedOutcome::Done;
    if (done && key != nullptr && taken_in_ != nullptr) taken_in_->insert_or_assign(*key, std::nullopt);
    result_.actions.push_back(
        LocalAction{done ? LocalActionKind::Deleted : LocalActionKind::Deferred, local.path, {}});
    return done;
  }

  // Rows 9 and 10: the local version moves aside under a conflict name and
  // is uploaded; the server's version (when there is one) takes the name.
  Status conflict_copy(const std::string& key, const ScannedFile& local, const Entry* server) {
    auto moved = move_aside(local);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) {
      // Without the rename the server's version cannot take the name; it
      // waits with the file.
      result_.actions.push_back(LocalAction{LocalActionKind::Deferred, local.path, {}});
      if (server != nullptr) download_left_ = true;
      return {};
    }
    if (server != nullptr) return download(key, *server, nullptr);
    return {};
  }

  // Renames the local file to a free conflict name and uploads it as a new
  // file; false when it changed since it was looked at (nothing is done).
  Result<bool> move_aside(const ScannedFile& local) {
    auto parent = parent_of(local.path);
    if (!parent) return std::unexpected(parent.error());
    // A key is taken by a scanned file (one a move took is in the next list
    // under the same key) or by the next file list.
    const KeyTaken taken = [this](const std::string& key) { return local_.contains(key) || next_contains(key); };
    auto name = conflict_copy_name(context_.fs, parent->dir.get(), local.path, taken, clock_);
    if (!name) return std::unexpected(name.error());
    auto renamed = rename_if_unchanged(context_.fs, parent->dir.get(), parent->leaf, name->leaf, local);
    if (!renamed) return std::unexpected(renamed.error());
    if (*renamed == GuardedOutcome::Changed) return false;
    result_.actions.push_back(LocalAction{LocalActionKind::ConflictCopy, local.path, name->path});
    ScannedFile copy = local;
    copy.path = name->path;
    auto entry = new_entry(copy, context_);
    if (!entry) return std::unexpected(entry.error());
    result_.operation.uploads.push_back(*entry);
    next_put(name->key, std::move(*entry));
    return true;
  }

  const SyncRoot& root_;
  TransferContext& context_;
  std::span<const PublicKey32> signers_;
  const CompareInput& input_;
  const Clock& clock_;
  TakenIn* taken_in_;
  const RecordIntake& record_intake_;
  // The folders downloads were moved into, flushed once when the comparison ends.
  FolderFlushes flushes_;

  EntryIndex server_;
  EntryIndex own_baseline_;
  const EntryIndex* baseline_ = &server_;
  // The scan, lent; local files taken by a detected move are in
  // moved_locals_ (and in handled_).
  const LocalIndex& local_ = input_.scan.files;
  std::set<std::string> moved_locals_;
  std::vector<Row> rows_;
  // Changes to the server's file list: a value replaces or adds the entry
  // under its key, an empty one removes it.
  std::map<std::string, std::optional<Entry>> changes_;
  std::set<std::string> handled_;
  // The paths the scan skipped as second names of a key.
  std::set<std::string> twins_;
  UniqueFd sync_dir_;
  std::uint64_t uploaded_parts_ = 0;
  bool download_left_ = false;
  const ProgressCallback* progress_ = nullptr;
  Comparison result_;
};

}  // namespace

Result<Comparison> compare_three_way(const SyncRoot& root, TransferContext& context,
                                     std::span<const PublicKey32> accepted_signers, const CompareInput& input,
                                     const Clock& clock, const ProgressCallback& progress, TakenIn* taken_in,
                                     const RecordIntake& record_intake) {
  Comparer comparer(root, context, accepted_signers, input, clock, taken_in, record_intake);
  return comparer.run(progress);
}

}  // namespace sc
