#pragma once
// The three-way comparison of one sync pass: for every path key it weighs the
// baseline (the catalogue after the last completed pass), the server
// catalogue of this pass and the fresh local scan, and decides what to
// download, what to delete here, what to keep as a conflict copy, what to
// upload, what goes to the trash and which storage classes change.
//
// Downloads, local deletions and conflict renames happen here and stay done
// whatever happens later; uploads, trash moves and class changes are only
// collected into the pending operation, which the pass writes ahead into the
// journal before anything of it is sent.
//
// A local file is acted on only while it is still what the scan saw (a
// regular file of the scanned size and nanosecond stamp; a download also
// holds it to the inode seen at that check until it replaces the file): a
// file the user touched after the scan is left for the next pass, so no edit
// made meanwhile is overwritten, deleted or renamed away. A conflict copy
// never replaces a file that took its name meanwhile.
//
// Where names are case-sensitive, the server's spelling of a name may be
// held by a second name of its key that the scan skipped (a twin), or lie in
// a folder that is one. A download into that spelling looks at the file
// there first: one holding the server's version already is taken for the
// download; one holding what an earlier pass's intake record placed there (a
// pass ended between placing a new spelling and removing the old) is
// replaced as the baseline's file would be; any other is the user's and
// moves aside as a conflict copy. So the old spelling goes, the server's
// file takes its name, and a twin never holds the download back for more
// than the pass in which it changes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/sync_progress.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/sync/journal_records.h"
#include "desktop-core/sync/local_scan.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {

// Part ids per catalogue change: new files stop at `upload_parts` (changed
// files are never held back), deletions at `trash_parts`; the rest waits for
// a later pass.
struct CompareBudgets {
  std::uint64_t upload_parts = 4000;
  std::uint64_t trash_parts = 4000;
};

// What the comparison is given. Everything is lent for the call.
struct CompareInput {
  // The baseline of the journal, or the empty catalogue when there is none.
  const Catalog& baseline;
  // The server catalogue with every file and trash entry that holds an
  // expired part already removed.
  const Catalog& server;
  // The expired part ids (32 lower-case hex): baseline files holding one are
  // left out of the baseline index.
  const std::set<std::string>& expired_parts;
  // Path keys of the server files that held an expired part: neither
  // downloaded nor deleted here in this pass.
  const std::set<std::string>& lost_paths;
  // The fresh scan of the sync folder, made with the journal's fingerprints.
  const LocalScan& scan;
  CompareBudgets budgets{};
  // The path keys of `server.files` in list order, when the caller has them
  // from the validation (else they are worked out here). They are taken
  // (moved) by the comparison.
  std::vector<std::string>* server_keys = nullptr;
  // True only when the caller found `baseline` equal in full to `server`:
  // the baseline then shares the server's index instead of building its own.
  bool baseline_equals_server = false;
  // When set and nothing changes the server's file list (compared in key
  // order), the comparison does not copy it into the operation:
  // `Comparison::files_as_server` says so instead.
  bool leave_unchanged_files = false;
  // What an earlier pass recorded it was about to take in, as this pass read
  // it beside the journal (see sync_pass). A file standing under a second
  // spelling of a name (a twin the scan skipped) with the content such a
  // record placed there is that pass's work, not the user's.
  std::span<const IntakeRecord> earlier_intake{};
};

// What the comparison did on this computer, in the order it did it.
enum class LocalActionKind : std::uint8_t {
  Downloaded,    // `path` now holds the server's content
  Deleted,       // `path` was removed (the server no longer holds it)
  ConflictCopy,  // `path` was renamed to `to`, which is uploaded
  Deferred,      // `path` changed after the scan; left for the next pass
};

struct LocalAction {
  LocalActionKind kind = LocalActionKind::Downloaded;
  std::string path;
  std::string to;  // the conflict copy's name; empty otherwise
  bool operator==(const LocalAction&) const = default;
};

struct Comparison {
  // The lists of the pending change: `catalog.files` is the next file list
  // in path-key order and `catalog.trash` the next trash list; `uploads`,
  // `trash` (part ids to the trash), `purge` (part ids of replaced
  // versions), `marks` and `moves` as the change needs them. `previous`,
  // `catalog_id` and `catalog.version` are left for the pass to fill.
  Operation operation;
  // The next file list is exactly the server's, compared in key order (then
  // left out of `operation.catalog.files` when the input allowed that).
  bool files_as_server = false;
  std::vector<LocalAction> actions;
  // Server files this computer leaves alone because a name on their path is
  // longer than its file system holds, in key order.
  std::vector<SkippedEntry> skipped;
  // Second names of a key that the scan skipped and that no longer stand
  // beside another name of their key: each holds the server's file now, and
  // the name it clashed with is gone.
  std::vector<std::string> settled_twins;
};

// What a comparison took in from the server, by path key: the entry of a
// file it downloaded, or nothing for a file it deleted here because the
// server no longer holds it. Filled as it happens, so it is complete also
// when the comparison fails later.
using TakenIn = std::map<std::string, std::optional<Entry>>;

// Told, before the comparison moves any file into place or removes one,
// every download and local deletion it is about to make that takes in what
// the server holds (in key order); it must record them durably. A failure
// ends the comparison with its code before anything is done here.
using RecordIntake = std::function<Status(std::vector<IntakeRecord> planned)>;

// Runs the comparison. `progress` receives `Protected` for every server
// entry whose local file has the same path text and SHA-256, in ascending
// key order, before anything else happens, and for each server entry as
// soon as its download has taken its place; nothing else here reports.
//
// Fails with the path rules' code for a catalogue path or conflict name that
// breaks them, the codes of new_entry (Quota for a file above
// 20,000,000,000 bytes, Io) and of a download, Io when a rename or a
// deletion fails or a twin cannot be read, Conflict when no conflict-copy
// name is free, and Trust when a detected move lost its entry or record.
// When a download had to be left because its target (or a twin in its way)
// changed after the scan, every other key is still handled and the result is
// Busy, so that the baseline does not move past a server version this
// computer has not taken in. Local actions done before a failure stay done,
// and `taken_in` (when given) records those that brought a file into step
// with the server. `record_intake`, when given, is
// called once before the first of them, and only when there is one.
[[nodiscard]] Result<Comparison> compare_three_way(const SyncRoot& root, TransferContext& context,
                                                   std::span<const PublicKey32> accepted_signers,
                                                   const CompareInput& input, const Clock& clock,
                                                   const ProgressCallback& progress, TakenIn* taken_in = nullptr,
                                                   const RecordIntake& record_intake = {});

}  // namespace sc
