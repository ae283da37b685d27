#include "desktop-core/sync/sync_pass.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/secret.h"
#include "core/sha256.h"
#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/catalog/folder_head.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/sync/apply_operation.h"
#include "desktop-core/sync/catalog_memo.h"
#include "desktop-core/sync/folder_identity.h"
#include "desktop-core/sync/handoff.h"
#include "desktop-core/sync/journal_file.h"
#include "desktop-core/sync/journal_memo.h"
#include "desktop-core/sync/local_scan.h"
#include "desktop-core/sync/pending_sources.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

constexpr std::size_t kPartIdChars = 32;
// Freed memory the process keeps for the next pass. A pass with nothing to
// do over a folder near the catalogue's limit frees about 50 MiB, which the
// next pass takes again: returned to the system, every page of it would
// fault in afresh. Past this, after a pass that met a large change, it all
// goes back.
constexpr std::size_t kFreedMemoryKept = 64 * 1024 * 1024;

// Every page of GET /v1/storage/expired. Each id must be canonical and
// greater than the one before it (the cursor), so a reply can neither loop
// the paging nor slip in ids out of order.
Result<std::set<std::string>> fetch_expired_parts(TransferContext& context) {
  std::set<std::string> expired;
  std::string cursor;
  for (;;) {
    auto page = get_expired_parts(context.client, context.token, cursor);
    if (!page) return std::unexpected(page.error());
    if (page->empty()) return expired;
    for (std::string& id : *page) {
      if (!is_canonical_hex(id, kPartIdChars) || id <= cursor) return std::unexpected(ErrorCode::Trust);
      cursor = id;
      expired.insert(std::move(id));
    }
  }
}

// What a pass reports as skipped: the scan's entries, then the comparison's.
std::vector<SkippedEntry> settled_skipped(const LocalScan& scan, const Comparison& comparison) {
  std::vector<SkippedEntry> all = scan.skipped;
  all.insert(all.end(), comparison.skipped.begin(), comparison.skipped.end());
  return all;
}

bool holds_expired_part(const Entry& entry, const std::set<std::string>& expired) {
  for (const Part& part : entry.parts) {
    if (expired.contains(part.id)) return true;
  }
  return false;
}

// The server catalogue of a pass: one of its own, or the one the memo
// holds, shared with it until the pass changes or hands it out.
class ServerCatalog {
 public:
  explicit ServerCatalog(FetchedCatalog own) : own_(std::move(own)) {}
  explicit ServerCatalog(std::shared_ptr<const RememberedCatalog> shared) : shared_(std::move(shared)) {}

  [[nodiscard]] const Catalog& catalog() const { return own_ ? own_->catalog : shared_->fetched.catalog; }

  // The catalogue and its file keys to change, copied first when shared.
  FetchedCatalog& own() {
    if (!own_) {
      own_ = shared_->fetched;
      shared_.reset();
    }
    return *own_;
  }

  // The file keys for the comparison, which takes them (a copy when shared).
  std::vector<std::string>& keys_to_take() {
    if (own_) return own_->file_keys;
    keys_copy_ = shared_->fetched.file_keys;
    return keys_copy_;
  }

  // The catalogue itself, moved out of this pass's own or copied from the
  // memo's.
  [[nodiscard]] Catalog take() { return own_ ? std::move(own_->catalog) : shared_->fetched.catalog; }

  // Whether the pass holds a catalogue of its own (changed, or not kept by
  // the memo), and the memo's otherwise.
  [[nodiscard]] bool is_own() const { return own_.has_value(); }
  [[nodiscard]] const std::shared_ptr<const RememberedCatalog>& shared() const { return shared_; }

  // The catalogue for the caller: this pass's own, moved out, or the memo's,
  // shared.
  [[nodiscard]] SharedCatalog share() {
    if (own_) return std::make_shared<const Catalog>(std::move(own_->catalog));
    return SharedCatalog(shared_, &shared_->fetched.catalog);
  }

 private:
  std::optional<FetchedCatalog> own_;
  std::shared_ptr<const RememberedCatalog> shared_;
  std::vector<std::string> keys_copy_;
};

// What steps 3 and 4 bring from the service; each later result is only
// fetched when the earlier ones succeeded.
struct ServerView {
  Result<Head> head = std::unexpected(ErrorCode::Unavailable);
  Result<ServerCatalog> catalog = std::unexpected(ErrorCode::Unavailable);
  Result<std::set<std::string>> expired = std::unexpected(ErrorCode::Unavailable);
};

// What a pass already asked the service before it set out in full: the full
// pass takes these instead of asking again.
struct Fetched {
  std::optional<Result<Head>> head;
  std::optional<Result<std::set<std::string>>> expired;
};

// `catalog_text` is given the text's digest as soon as it is known: at once
// when the memo holds the head's catalogue, else once the fetched catalogue
// is opened (or nothing when the fetch fails).
ServerView fetch_server_view(TransferContext& context, std::span<const PublicKey32> members, CatalogMemo* memo,
                             Handoff<std::optional<KnownCatalogText>>& catalog_text, Fetched fetched_before) {
  ServerView view;
  view.head = fetched_before.head ? std::move(*fetched_before.head) : fetch_head(context);
  if (!view.head) return view;
  auto remembered = memo != nullptr ? memo->recall(context, *view.head, members) : nullptr;
  if (remembered) {
    catalog_text.give(remembered->text);
    view.catalog = ServerCatalog(std::move(remembered));
  } else {
    KnownCatalogText text;
    auto fetched = fetch_catalog_with_keys(context, *view.head, members, [&](std::string_view opened) {
      text = KnownCatalogText{sha256(as_bytes(opened)), opened.size()};
      catalog_text.give(text);
    });
    if (!fetched) {
      if (memo != nullptr) memo->forget();
      view.catalog = std::unexpected(fetched.error());
      return view;
    }
    if (memo != nullptr && view.head->object) {
      const PublicKey32 signer = fetched->signer;
      auto kept = std::make_shared<const RememberedCatalog>(RememberedCatalog{std::move(*fetched), text});
      memo->remember(context, *view.head, signer, kept);
      view.catalog = ServerCatalog(std::move(kept));
    } else {
      view.catalog = ServerCatalog(std::move(*fetched));
    }
  }
  view.expired = fetched_before.expired ? std::move(*fetched_before.expired) : fetch_expired_parts(context);
  return view;
}

// The pass that found nothing to do, given again when nothing it depended on
// moved (see SettledPass): the result, or nothing when the full pass must
// run, with what was asked of the service so far in `fetched`. The local
// checks come first, so a pass that must run in full asks nothing twice.
std::optional<Result<SharedCatalog>> repeat_settled_pass(const SyncRoot& root, TransferContext& context,
                                                         std::span<const PublicKey32> members,
                                                         const FolderIdentity& identity, PassMemory& memory,
                                                         std::vector<SkippedEntry>* skipped, Fetched& fetched) {
  const SettledPass& settled = *memory.settled;
  if (settled.folder != identity || !std::ranges::equal(members, settled.members)) return std::nullopt;
  // The journal file as the settled pass found it (see JournalMemo), and no
  // intake record beside it.
  auto journal = context.fs.stat_at(AT_FDCWD, root.journal.string());
  if (!journal || !memory.journal_read.holds(root.journal, *journal)) return std::nullopt;
  auto intake = context.fs.stat_at(AT_FDCWD, journal_sibling(root, "intake").string());
  if (intake || intake.error() != ENOENT) return std::nullopt;

  Result<Head> head = fetch_head(context);
  if (!head) return Result<SharedCatalog>(std::unexpected(head.error()));
  const bool same_head = *head == settled.head;
  fetched.head = std::move(head);
  if (!same_head) return std::nullopt;
  auto remembered = memory.catalog.recall(context, settled.head, members);
  if (remembered == nullptr || remembered != settled.catalog) return std::nullopt;
  auto expired = fetch_expired_parts(context);
  if (!expired) return Result<SharedCatalog>(std::unexpected(expired.error()));
  const bool none_expired = expired->empty();
  fetched.expired = std::move(expired);
  if (!none_expired) return std::nullopt;

  if (skipped != nullptr) *skipped = settled.skipped;
  return Result<SharedCatalog>(SharedCatalog(remembered, &remembered->fetched.catalog));
}

// Removes from `server` (and its file keys) every file and trash entry that
// holds an expired part, and gives the path keys of the removed files.
std::set<std::string> remove_lost_files(Catalog& server, std::vector<std::string>& keys,
                                        const std::set<std::string>& expired) {
  std::set<std::string> lost;
  if (expired.empty()) return lost;
  std::vector<Entry> kept;
  std::vector<std::string> kept_keys;
  kept.reserve(server.files.size());
  kept_keys.reserve(keys.size());
  for (std::size_t i = 0; i < server.files.size(); ++i) {
    if (!holds_expired_part(server.files[i], expired)) {
      kept.push_back(std::move(server.files[i]));
      kept_keys.push_back(std::move(keys[i]));
      continue;
    }
    lost.insert(std::move(keys[i]));
  }
  server.files = std::move(kept);
  keys = std::move(kept_keys);
  std::erase_if(server.trash, [&](const TrashEntry& item) { return holds_expired_part(item.entry, expired); });
  return lost;
}

// The catalogue's JSON must fit the service's limit; checked before the
// change is written ahead, so no part is sent for a change that could never
// be published.
Status check_catalog_size(const Catalog& catalog) {
  std::string json = write_catalog_json(catalog);
  const bool too_large = json.size() > kMaxCatalogJsonBytes;
  wipe_string(json);
  if (too_large) return std::unexpected(ErrorCode::Quota);
  return {};
}

// The baseline for a pass that ends before its new baseline is recorded,
// with what the pass already took in from the server laid over it: a file it
// downloaded holds the server's entry, a file it deleted here is gone. The
// next pass then compares against what is really on disk, and takes neither
// for a local edit or a local deletion. Nothing when a baseline path breaks
// the path rules (then the baseline stays as it is).
std::optional<Catalog> baseline_with_taken_in(const Catalog* baseline, const TakenIn& taken_in) {
  Catalog next = baseline != nullptr ? *baseline : empty_catalog();
  std::map<std::string, Entry> by_key;
  for (Entry& entry : next.files) {
    auto key = sanitize_path_component(entry.path);
    if (!key) return std::nullopt;
    by_key.insert_or_assign(std::move(*key), std::move(entry));
  }
  for (const auto& [key, entry] : taken_in) {
    if (entry) {
      by_key.insert_or_assign(key, *entry);
    } else {
      by_key.erase(key);
    }
  }
  next.files.clear();
  next.files.reserve(by_key.size());
  for (auto& [key, entry] : by_key) next.files.push_back(std::move(entry));
  return next;
}

// The journal's fingerprints after a comparison: the scan's, but none that
// vouches for the content of a file it took in from the server. The scan's
// describe what stood there before, and a downloaded file may well have the
// old one's size and stamp (its modification time comes in whole seconds
// from the catalogue, and a file edited twice within a second keeps it):
// taken for the old content, it would look like a local edit of the server's
// version. The next scan hashes those files again. A downloaded file keeps a
// fingerprint of its path that matches no file (kSpellingOnlySize), since
// where two spellings of one name stand the walk keeps the one the
// fingerprints name: without it, a second spelling the user made beside the
// download could be kept instead, and the server's file taken for deleted.
std::map<std::string, Fingerprint> fingerprints_after(const LocalScan& scan, const TakenIn& taken_in) {
  std::map<std::string, Fingerprint> fingerprints = fingerprints_of(scan);
  for (const auto& [key, entry] : taken_in) {
    if (!entry) {
      fingerprints.erase(key);
      continue;
    }
    fingerprints.insert_or_assign(key, spelling_only_fingerprint(entry->path, entry->sha256));
  }
  return fingerprints;
}

// The record that stands for one path, of the records an earlier pass left
// for it (in their order; the latest decides), with `local` the file that
// stands under the path's key now. From the latest record back:
//  - a record a pass saw had happened (carried over) stands, however the
//    file changed since: the server's version was there then, and any later
//    difference is a local edit of it;
//  - a download whose path holds its content happened (the server's version
//    stands there, whoever put it there), and so did a deletion whose path
//    no longer holds the removed content;
//  - a record that names no file it found there (written before records
//    named one) is judged by content alone: not having happened, it gives
//    way to the records before it;
//  - while the very file that stood under the key when the record was
//    planned (or nothing) stands there still, the record was not carried
//    out, and it gives way to the records before it;
//  - otherwise the path changed after the plan, and nothing tells a download
//    that landed and was then edited from one that never landed and a user
//    who wrote an earlier version back (an editor's undo does): no record
//    stands, and the path counts as not in the baseline, so that whatever
//    stands there is kept as the user's (a conflict copy when the server
//    holds other bytes, an upload when it holds nothing). That is carried
//    over as a deletion a pass saw.
// Nothing when no record stands and the journal's baseline decides. What
// stands is marked seen.
std::optional<IntakeRecord> standing_record(std::span<const IntakeRecord* const> records, const ScannedFile* local) {
  const std::optional<FileIdentity> now = local != nullptr ? identity_of(*local) : std::nullopt;
  for (auto latest = records.rbegin(); latest != records.rend(); ++latest) {
    const IntakeRecord& record = **latest;
    if (record.seen) return record;
    const bool holds_it = local != nullptr && local->path == record.path && local->sha256 == record.sha256;
    if (record.entry ? holds_it : !holds_it) {
      IntakeRecord standing = record;
      standing.seen = true;
      return standing;
    }
    if (!record.before) continue;
    const StoodThere& before = *record.before;
    const bool untouched = local != nullptr ? before.has_value() && now.has_value() && same_unchanged_file(*before, *now)
                                            : !before.has_value();
    if (untouched) continue;
    return IntakeRecord{.path = record.path, .sha256 = record.sha256, .entry = std::nullopt, .seen = true};
  }
  return std::nullopt;
}

// What an earlier pass recorded it was about to take in, as far as the
// folder shows it happened (see standing_record). Gives, by path key, the
// record that stands for each path, and puts what they took in into
// `taken_in`.
std::map<std::string, IntakeRecord> intake_that_happened(const std::vector<IntakeRecord>& intake,
                                                         const LocalScan& scan, TakenIn& taken_in) {
  std::map<std::string, std::vector<const IntakeRecord*>> by_key;
  for (const IntakeRecord& record : intake) {
    if (auto key = sanitize_path_component(record.path)) by_key[std::move(*key)].push_back(&record);
  }
  std::map<std::string, IntakeRecord> happened;
  for (const auto& [key, records] : by_key) {
    const auto local = scan.files.find(key);
    auto standing = standing_record(records, local != scan.files.end() ? &local->second : nullptr);
    if (!standing) continue;
    taken_in.insert_or_assign(key, standing->entry);
    happened.insert_or_assign(key, std::move(*standing));
  }
  return happened;
}

// The records of an intake that extends `earlier` (what the folder showed of
// the one before, true until the pass changes those paths) with `planned`,
// which come after them.
std::vector<IntakeRecord> extended_intake(const std::map<std::string, IntakeRecord>& earlier,
                                          std::vector<IntakeRecord> planned) {
  std::vector<IntakeRecord> records;
  records.reserve(earlier.size() + planned.size());
  for (const auto& [key, record] : earlier) records.push_back(record);
  for (IntakeRecord& record : planned) records.push_back(std::move(record));
  return records;
}

// Whether a walk the caller made stands for this pass's own: no names
// clashed (their spelling follows the journal) and it walked the folder the
// sync root names now.
bool walk_fits(const LocalWalk& walk, const SyncRoot& root, FileSystem& fs) {
  if (walk.spellings_asked || !walk.root || !*walk.root) return false;
  auto walked = fs.stat_fd(walk.root->get());
  auto now = fs.stat_at(AT_FDCWD, root.root.string());
  return walked && now && walked->device == now->device && walked->inode == now->inode;
}

Result<SharedCatalog> run_pass(const SyncRoot& root, TransferContext& context, std::span<const PublicKey32> members,
                               const ProgressCallback& progress, const Clock& clock, const CompareBudgets& budgets,
                               std::vector<SkippedEntry>* skipped, PassMemory* memory, LocalWalk* walk,
                               bool folder_as_last_walked) {
  if (skipped != nullptr) skipped->clear();
  // 1. Layout.
  if (auto layout = create_folder_layout(root.root, context.fs); !layout) {
    if (memory != nullptr) memory->settled.reset();
    return std::unexpected(layout.error());
  }
  auto identity = read_folder_identity(root.root, context.fs);
  if (!identity) {
    if (memory != nullptr) memory->settled.reset();
    return std::unexpected(identity.error());
  }

  // Nothing to do, as the pass before found: given again without a walk.
  Fetched fetched;
  if (folder_as_last_walked && memory != nullptr && memory->settled) {
    auto repeated = repeat_settled_pass(root, context, members, *identity, *memory, skipped, fetched);
    if (repeated && *repeated) return std::move(*repeated);
    if (repeated) {
      memory->settled.reset();
      return std::move(*repeated);
    }
  }
  // Set again below only when this pass, too, finds nothing to do.
  if (memory != nullptr) memory->settled.reset();

  // Steps 3 and 4 only talk to the service (no file, no randomness, no
  // progress), so they run on a helper thread while this one loads the
  // journal and a second helper walks the folder for the scan of step 8.
  // Their results are taken below in step order, so the pass ends with the
  // code of the earliest failing step, and nothing is written before all
  // are done.
  //
  // The journal's baseline is most often the server's catalogue written out
  // again, byte for byte: the helper hands over the digest of the catalogue
  // text it opened, and the journal load does not parse those bytes twice.
  ServerView view;
  Handoff<std::optional<KnownCatalogText>> catalog_text;
  CatalogMemo* memo = memory != nullptr ? &memory->catalog : nullptr;
  const auto fetch = [&view, &catalog_text, &context, members, memo, &fetched] {
    view = fetch_server_view(context, members, memo, catalog_text, std::move(fetched));
    catalog_text.give(std::nullopt);
  };
  std::optional<std::jthread> helper;
  try {
    helper.emplace(fetch);
  } catch (const std::system_error&) {
    fetch();
  }
  Journal journal;
  bool baseline_is_server = false;
  Handoff<const std::map<std::string, Fingerprint>*> fingerprints;
  std::optional<Result<LocalWalk>> early_walk;
  const PreviousFingerprints from_journal = [&fingerprints]() -> const std::map<std::string, Fingerprint>& {
    static const std::map<std::string, Fingerprint> kNone;
    const auto* given = fingerprints.take();
    return given != nullptr ? *given : kNone;
  };
  if (walk != nullptr && walk_fits(*walk, root, context.fs)) early_walk = std::move(*walk);
  // After everything the walk reads, so on every way out it is joined first.
  std::optional<std::jthread> walker;
  try {
    if (!early_walk) {
      walker.emplace([&early_walk, &root, &from_journal, &context] {
        early_walk = walk_local_tree(root.root, from_journal, {}, context.fs);
      });
    }
  } catch (const std::system_error&) {
  }
  // Declared last, so on every way out the walk is released before it is joined.
  struct ReleaseWalkOnExit {
    Handoff<const std::map<std::string, Fingerprint>*>& fingerprints;
    ~ReleaseWalkOnExit() { fingerprints.give(nullptr); }
  } release_walk_on_exit{fingerprints};

  // 2. Journal: a damaged one, or one sealed under other keys, counts as absent.
  // `journal_id` follows the save "sync.e1" holds (none when there is none).
  std::optional<std::string> journal_id;
  const KnownCatalogSource known_catalog = [&catalog_text] { return catalog_text.take(); };
  if (auto loaded = memory != nullptr
                        ? load_journal_remembered(root, context, known_catalog, &memory->journal, memory->journal_read)
                        : load_journal_beside(root, context, known_catalog)) {
    journal = std::move(loaded->journal);
    baseline_is_server = loaded->baseline_is_known;
    journal_id = std::move(loaded->id);
  } else if (loaded.error() != ErrorCode::Trust) {
    return std::unexpected(loaded.error());  // the helpers are joined first
  }
  // What an earlier pass was about to take in from the server when it ended
  // before a journal recorded the outcome (killed, say). It counts only for
  // the journal save it names; any other intake file is stale and goes. The
  // files it names are hashed afresh: their fingerprints describe what stood
  // there before. Those fingerprints still give the walk the journal's
  // spelling to keep where two names of one key stand (a pass ended between
  // placing a new spelling and removing the old), so they go only once the
  // walk is done.
  std::vector<IntakeRecord> intake;
  bool intake_file = false;
  if (auto read = load_intake(root, context)) {
    if (*read && (*read)->journal == journal_id && !journal.operation) intake = std::move((*read)->files);
    intake_file = read->has_value();
  } else if (read.error() != ErrorCode::Trust) {
    return std::unexpected(read.error());
  } else {
    intake_file = true;
  }
  if (intake_file && intake.empty()) {
    remove_intake(root, context.fs);
    intake_file = false;
  }
  const auto forget_intake_fingerprints = [&] {
    for (const IntakeRecord& record : intake) {
      if (auto key = sanitize_path_component(record.path)) journal.fingerprints.erase(*key);
    }
  };
  // Every journal save makes the intake file stale.
  const auto save = [&](const Journal& next) -> Status {
    std::string id;
    if (auto saved = save_journal(root, context, next, &id); !saved) return saved;
    journal_id = std::move(id);
    if (intake_file) remove_intake(root, context.fs);
    intake_file = false;
    return {};
  };
  // A name the journal has no spelling of that an earlier pass recorded it
  // was taking in (it was ended before its journal was saved): the walk
  // keeps the record's spelling, as it keeps the journal's, so that a second
  // spelling the user made beside it meanwhile is the one skipped, not the
  // file the record vouches for. These go with the intake's own once the
  // walk is done.
  for (const IntakeRecord& record : intake) {
    auto key = sanitize_path_component(record.path);
    if (!key) continue;
    journal.fingerprints.try_emplace(*key, spelling_only_fingerprint(record.path, record.sha256));
  }
  fingerprints.give(&journal.fingerprints);
  walker.reset();
  // The scan of step 8, finished now with the journal's fingerprints while
  // the helper fetches. A pending operation is settled first (step 6) and the
  // scan follows it; a reset in step 7 scans again without fingerprints.
  std::optional<Result<LocalScan>> early_scan;
  if (!journal.operation) {
    if (!early_walk) early_walk = walk_local_tree(root.root, from_journal, {}, context.fs);
    forget_intake_fingerprints();
    early_scan = *early_walk ? fingerprint_walk(std::move(**early_walk), journal.fingerprints, context.fs)
                             : Result<LocalScan>(std::unexpected(early_walk->error()));
  }
  early_walk.reset();
  helper.reset();

  // 3. Head and server catalogue.
  if (!view.head) return std::unexpected(view.head.error());
  const Head* head = &*view.head;
  if (!view.catalog) return std::unexpected(view.catalog.error());
  ServerCatalog& server_catalog = *view.catalog;

  // 4 and 5. Expired parts and the files that lost them.
  if (!view.expired) return std::unexpected(view.expired.error());
  const std::set<std::string>& expired = *view.expired;
  // A baseline that was the server's catalogue text is that catalogue as it
  // came. It stays shared with the server's copy only on the plain road
  // (nothing pending, nothing expired, the folder the journal knows);
  // elsewhere the journal gets its own copy before anything is removed.
  const bool other_folder = journal.folder && journal.folder != *identity;
  if (baseline_is_server && (journal.operation || !expired.empty() || other_folder || !intake.empty())) {
    journal.baseline = server_catalog.catalog();
    baseline_is_server = false;
  }
  std::set<std::string> lost;
  if (!expired.empty()) {
    FetchedCatalog& own = server_catalog.own();
    lost = remove_lost_files(own.catalog, own.file_keys, expired);
  }
  const Catalog* server = &server_catalog.catalog();

  // 6. A change left pending by an earlier pass.
  if (journal.operation) {
    Operation pending = std::move(*journal.operation);
    journal.operation.reset();
    if (head->object && *head->object == pending.catalog_id) {
      journal.baseline = pending.catalog;
      if (auto saved = save(journal); !saved) return std::unexpected(saved.error());
    } else if (head->version != pending.previous) {
      if (auto saved = save(journal); !saved) return std::unexpected(saved.error());
    } else {
      auto unchanged = check_pending_sources(root, pending, context.fs);
      if (!unchanged) return std::unexpected(unchanged.error());
      if (!*unchanged) {
        if (auto saved = save(journal); !saved) return std::unexpected(saved.error());
      } else {
        bool replan = false;
        if (auto applied = apply_operation(root, context, pending, progress, &replan); !applied) {
          // Parts that do not match the entry can never be published: the
          // change is dropped (baseline unchanged) and planned afresh.
          if (replan) (void)save(journal);
          return std::unexpected(applied.error());
        }
        journal.baseline = pending.catalog;
        if (auto saved = save(journal); !saved) return std::unexpected(saved.error());
        return std::make_shared<const Catalog>(std::move(pending.catalog));
      }
    }
  }

  // 7. Baseline against server; a baseline ahead of the server is dropped so
  // that the scan hashes every file again.
  const Catalog* baseline = baseline_is_server ? server : (journal.baseline ? &*journal.baseline : nullptr);
  const bool reset = baseline != nullptr && baseline->version > server->version;
  bool baseline_equals_server = baseline != nullptr && !reset && (baseline == server || *baseline == *server);
  static const std::map<std::string, Fingerprint> kNoFingerprints;
  Result<LocalScan> scan =
      early_scan && !reset
          ? std::move(*early_scan)
          : scan_local_tree(root.root, reset ? kNoFingerprints : journal.fingerprints, {}, context.fs);
  if (!scan) return std::unexpected(scan.error());
  if (skipped != nullptr) *skipped = scan->skipped;
  // A folder that is not the one the baseline describes (an unmounted disk
  // looks empty) would send every file to the trash.
  if (auto same = check_folder_identity(journal, *identity, *scan); !same) return std::unexpected(same.error());
  if (reset) {
    journal = Journal{.baseline = {}, .operation = {}, .fingerprints = {}, .folder = journal.folder};
    baseline = nullptr;
    intake.clear();
  }
  // What an earlier pass took in and the folder still shows is the
  // baseline's from here on: the server's version it downloaded is no local
  // edit, and a file it deleted is no local deletion.
  std::map<std::string, IntakeRecord> carried;
  if (!intake.empty()) {
    TakenIn happened;
    carried = intake_that_happened(intake, *scan, happened);
    std::optional<Catalog> laid;
    if (!happened.empty()) laid = baseline_with_taken_in(baseline, happened);
    if (laid) {
      journal.baseline = std::move(*laid);
      baseline = &*journal.baseline;
      baseline_equals_server = *baseline == *server;
    } else {
      carried.clear();
    }
  }

  // 8. Comparison.
  static const Catalog kEmpty = empty_catalog();
  const CompareInput input{.baseline = baseline != nullptr ? *baseline : kEmpty,
                           .server = *server,
                           .expired_parts = expired,
                           .lost_paths = lost,
                           .scan = *scan,
                           .budgets = budgets,
                           .server_keys = &server_catalog.keys_to_take(),
                           .baseline_equals_server = baseline_equals_server,
                           .leave_unchanged_files = true,
                           .earlier_intake = intake};
  TakenIn taken_in;
  // Written ahead of the first download or deletion, with what the folder
  // showed of an earlier intake, so a pass killed anywhere after it leaves
  // the next one to tell the server's versions from local edits.
  const RecordIntake record_intake = [&](std::vector<IntakeRecord> planned) -> Status {
    const Intake next{.journal = journal_id, .files = extended_intake(carried, std::move(planned))};
    if (auto saved = save_intake(root, context, next); !saved) return saved;
    intake_file = true;
    return {};
  };
  auto comparison = compare_three_way(root, context, members, input, clock, progress, &taken_in, record_intake);
  // Until the next journal is written (step 9 or the write-ahead of step
  // 10), a failure must not forget what the comparison already took in from
  // the server: the journal then keeps it in its baseline. Best effort: the
  // pass ends with its own failure's code either way.
  const auto fail = [&](ErrorCode code) -> Result<SharedCatalog> {
    if (taken_in.empty()) return std::unexpected(code);
    auto kept = baseline_with_taken_in(baseline, taken_in);
    if (!kept) return std::unexpected(code);
    const Journal next{.baseline = std::move(*kept),
                       .operation = {},
                       .fingerprints = fingerprints_after(*scan, taken_in),
                       .folder = *identity};
    (void)save(next);
    return std::unexpected(code);
  };
  if (!comparison) return fail(comparison.error());
  if (skipped != nullptr) {
    std::erase_if(*skipped, [&](const SkippedEntry& entry) {
      return entry.reason == SkipReason::SameKey &&
             std::ranges::find(comparison->settled_twins, entry.path) != comparison->settled_twins.end();
    });
    skipped->insert(skipped->end(), comparison->skipped.begin(), comparison->skipped.end());
  }
  Operation& operation = comparison->operation;

  // 9. No change: the next file list is the server's, entry for entry in
  // key order (a list the server holds in another order is no change).
  if (comparison->files_as_server) {
    const bool unchanged = carried.empty() && baseline_equals_server && journal.folder == *identity &&
                           same_fingerprints(*scan, journal.fingerprints);
    if (!unchanged) {
      const Journal next{.baseline = *server, .operation = {}, .fingerprints = fingerprints_after(*scan, taken_in),
                         .folder = *identity};
      if (auto saved = save(next); !saved) return fail(saved.error());
    } else if (intake_file) {
      remove_intake(root, context.fs);  // nothing of it happened
    }
    if (unchanged && memory != nullptr && !reset && expired.empty() && taken_in.empty() &&
        comparison->actions.empty() && !server_catalog.is_own() && head->object) {
      memory->settled = SettledPass{.head = *head,
                                    .members = std::vector<PublicKey32>(members.begin(), members.end()),
                                    .folder = *identity,
                                    .catalog = server_catalog.shared(),
                                    .skipped = settled_skipped(*scan, *comparison)};
    }
    return server_catalog.share();
  }

  // 10. Change.
  auto catalog_id = new_object_id(context.random);
  if (!catalog_id) return fail(catalog_id.error());
  if (head->version == std::numeric_limits<std::uint64_t>::max()) return fail(ErrorCode::Trust);
  operation.catalog.format = kCatalogFormat;
  operation.catalog.version = head->version + 1;
  if (auto valid = validate_catalog(operation.catalog, operation.catalog.version); !valid) {
    return fail(valid.error());
  }
  if (auto fits = check_catalog_size(operation.catalog); !fits) return fail(fits.error());
  operation.previous = head->version;
  operation.catalog_id = std::move(*catalog_id);

  Journal ahead{.baseline = server_catalog.take(), .operation = std::move(operation),
                .fingerprints = fingerprints_after(*scan, taken_in), .folder = *identity};
  if (auto saved = save(ahead); !saved) {
    if (baseline == server) baseline = &*ahead.baseline;  // the server catalogue moved there
    return fail(saved.error());
  }
  Operation applying = std::move(*ahead.operation);
  ahead.operation.reset();
  bool replan = false;
  if (auto applied = apply_operation(root, context, applying, progress, &replan); !applied) {
    if (replan) (void)save(ahead);  // dropped, as in step 6
    return std::unexpected(applied.error());
  }
  ahead.baseline = applying.catalog;
  if (auto saved = save(ahead); !saved) return std::unexpected(saved.error());
  return std::make_shared<const Catalog>(std::move(applying.catalog));
}

}  // namespace

void map_large_blocks_apart() {
  // The allocator's own starting threshold, kept from now on (a higher one,
  // 4 MiB, let the memory held after each pass grow again).
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

void return_freed_memory() {
  map_large_blocks_apart();
  if (::mallinfo2().fordblks <= kFreedMemoryKept) return;
  ::malloc_trim(0);
}

Result<SharedCatalog> sync_pass(const SyncRoot& root, TransferContext& context,
                                std::span<const PublicKey32> members, const ProgressCallback& progress,
                                const Clock& clock, const CompareBudgets& budgets,
                                std::vector<SkippedEntry>* skipped, PassMemory* memory, LocalWalk* walk,
                                bool folder_as_last_walked) {
  map_large_blocks_apart();
  // The pass's transfers take their temporary files from one shelf, which
  // outlives them all.
  TempFileShelf temp_files(context.state_dir, context.random, context.fs);
  TransferContext pass_context = context;
  pass_context.temp_files = &temp_files;
  return run_pass(root, pass_context, members, progress, clock, budgets, skipped, memory, walk,
                  folder_as_last_walked);
}

}  // namespace sc
