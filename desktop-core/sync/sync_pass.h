#pragma once
// One sync pass: brings the sync folder, the journal and the server
// catalogue into step. A pass makes at most one catalogue change: it either
// finishes a change an earlier pass left pending and stops, or compares the
// baseline, the server catalogue and a fresh scan, writes the resulting
// change ahead into the journal, applies it and records the new baseline.
//
// Between passes the journal on disk is always one of: missing or damaged
// (the next pass starts without a baseline); a baseline without change (when
// a pass failed after its comparison had downloaded or deleted files here,
// with those files' server state laid over it, so the next pass does not
// take them for local edits); the server catalogue with a pending change
// written ahead (the next pass completes it when the head already names it,
// drops it when the head moved on, its sources changed or a part the service
// holds was sealed from other bytes than the entry describes, and otherwise
// applies it again); a new baseline without change. A change is therefore
// never published twice, never half-recorded, and never with a part that
// does not match its entry.
//
// Before the comparison moves a downloaded file into place or removes a file
// the server no longer holds, the pass records all it is about to take in
// beside the journal ("sync.intake", flushed, naming the journal save it
// extends, and which file stood under each path then). A pass that ends
// before a journal records the outcome (killed, say) thus leaves the next
// one to lay over its baseline what the folder shows was taken in: a path
// holding the downloaded content holds the server's version, not a local
// edit, and a path that lost the removed content was deleted by the pass,
// not by the user; a path still holding the very file it held then was not
// touched. A path changed otherwise since, which could be a download that
// landed as well as the user writing an earlier version back, is kept as
// the user's. The next journal save makes the record stale, and it goes.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/sync_progress.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/sync/catalog_memo.h"
#include "desktop-core/sync/journal_file.h"
#include "desktop-core/sync/journal_memo.h"
#include "desktop-core/sync/sync_root.h"
#include "desktop-core/sync/three_way_compare.h"

namespace sc {

// The catalogue a pass gives: read-only, as it may be the one the pass keeps
// for the next (see PassMemory).
using SharedCatalog = std::shared_ptr<const Catalog>;

// A pass that found nothing to do: the service's head named the catalogue
// the journal's baseline holds, every file here was the server's version as
// the journal's fingerprints record it, nothing was pending, taken in or
// expired, and the pass wrote nothing. While the folder stays as that pass's
// walk saw it, and the head, the account's members, the folder's identity
// and the journal file stay too, with no intake file beside it, a full pass
// would find the same and give the same.
struct SettledPass {
  Head head;
  std::vector<PublicKey32> members;
  FolderIdentity folder;
  std::shared_ptr<const RememberedCatalog> catalog;  // the one the catalogue memo held
  std::vector<SkippedEntry> skipped;
};

// What a pass keeps for the next one: see sync_pass.
struct PassMemory {
  ObjectBuffers journal;
  CatalogMemo catalog;
  // The journal as the last pass read it, while its file stays the same.
  JournalMemo journal_read;
  // The last pass, when it found nothing to do; nothing after any other.
  std::optional<SettledPass> settled;
};

// Runs the pass on the calling thread; `progress` is called synchronously.
// Gives the catalogue that stands after the pass, or the first failure's
// code (the pass never retries inside itself):
// MissingFolder when the sync folder is gone or is no longer the folder the
// baseline describes (another file system mounted or unmounted there while
// none of the synchronised files is present); Trust for a damaged or
// unexpected reply, expired part ids out of order, a head at its largest
// version with a change, a catalogue that fails validation; Quota for a
// change whose catalogue would be larger than 16 MiB (refused before
// anything is written ahead or sent); LocalSpace when the local disk is full
// while a part or a download is written; Busy, with the change dropped so
// that the next pass plans it again, when a part the service holds does not
// match its entry; the codes of the comparison, of applying and of the
// service.
//
// `skipped`, when given, receives what this pass left out on this computer,
// for the shell to show: the entries the scan skipped (in walk order), then
// the server's files whose names this file system cannot hold (in key
// order). It stays empty when the pass ends before the comparison.
//
// `memory`, when given, is kept by the caller from one pass to the next (one
// pass at a time): the pass's large buffers then stay with the process
// instead of being taken fresh from the system every time, and the server
// catalogue it fetched stays too, so that while the head names the same
// catalogue the next pass neither fetches nor opens it again (see
// CatalogMemo), and so does the journal it read, so that while the journal
// file stays the same the next pass does not open it again (see
// JournalMemo).
//
// `walk`, when given, is the walk of the sync folder that the caller made
// for this pass (list_and_walk_local_files): the pass takes it instead of
// walking the folder again, unless two names of one folder clashed (the
// spelling kept then follows the journal, which that walk did not have) or
// the sync folder is no longer the folder walked; it walks anew then.
//
// `folder_as_last_walked` is the caller's word that nothing in the sync
// folder changed since the walk of the pass before (a folder watch vouches
// for it). When that pass found nothing to do (memory->settled) and the
// service's head, the members, the folder's identity and the journal file
// are still the same, with no intake file and no expired part, the pass
// asks the service only for the head and the expired parts, walks and
// compares nothing, and gives what that pass gave (the same catalogue, the
// same skipped entries). It calls `progress` for nothing then: every event
// that pass reported would repeat one already reported on the same files,
// and the caller (which has seen them) keeps what they showed. Otherwise it
// runs in full, without asking the service twice for what it has fetched.
[[nodiscard]] Result<SharedCatalog> sync_pass(const SyncRoot& root, TransferContext& context,
                                              std::span<const PublicKey32> members, const ProgressCallback& progress,
                                              const Clock& clock = system_clock(), const CompareBudgets& budgets = {},
                                              std::vector<SkippedEntry>* skipped = nullptr,
                                              PassMemory* memory = nullptr, LocalWalk* walk = nullptr,
                                              bool folder_as_last_walked = false);

// Hands the memory freed since the last call back to the system when the
// allocator holds more of it than the next pass over a large folder takes
// again (64 MiB). A pass that met a large change may allocate and free a few
// hundred megabytes across its threads, which the allocator would otherwise
// keep for each of them; the worker calls this once a pass is over, outside
// the pass.
void return_freed_memory();

// Has blocks of 128 KiB and more always mapped on their own and unmapped
// when freed. The allocator would otherwise start keeping such blocks in its
// heaps once the first large one is freed, where small allocations made
// later pin them, and the memory a process holds after each pass would keep
// growing. Best called when the process starts, before large blocks come
// and go; sync_pass and return_freed_memory call it too (once per process).
void map_large_blocks_apart();

}  // namespace sc
