#pragma once
// The journal's plaintext: the baseline catalogue of the last completed pass,
// the pending catalogue change written ahead of its application, and the
// fingerprints of the last local scan. Read and written as compact JSON by
// the rules of the catalogue records.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "desktop-core/catalog/catalog_records.h"

namespace sc {

// The size of a fingerprint that only names a path's spelling: no file has
// it, so the scan never takes its digest over.
inline constexpr std::uint64_t kSpellingOnlySize = UINT64_MAX;

// What the engine knows of one local file at the last scan.
struct Fingerprint {
  std::string path;  // as found, '/' separated
  std::uint64_t size = 0;
  std::uint64_t stamp_seconds = 0;  // modification time, UNIX seconds
  std::uint32_t stamp_nanoseconds = 0;
  std::string sha256;  // 64 lower-case hex characters
  bool operator==(const Fingerprint&) const = default;
};

// A fingerprint that names `path`'s spelling for the walk (which keeps the
// spelling the fingerprints name where two names of one key stand) and
// vouches for no content.
inline Fingerprint spelling_only_fingerprint(std::string path, std::string sha256) {
  return Fingerprint{.path = std::move(path),
                     .size = kSpellingOnlySize,
                     .stamp_seconds = 0,
                     .stamp_nanoseconds = 0,
                     .sha256 = std::move(sha256)};
}

// A local move of a file into or out of «Всегда доступно».
struct Move {
  std::string from;
  std::string to;
  std::string sha256;
  bool operator==(const Move&) const = default;
};

// One pending catalogue change.
struct Operation {
  std::uint64_t previous = 0;  // the head version the change builds on
  std::string catalog_id;      // object id of the new catalogue object
  Catalog catalog;
  std::vector<Entry> uploads;
  std::vector<std::string> trash;
  std::vector<std::string> purge;
  std::vector<Mark> marks;
  std::vector<Move> moves;
  bool operator==(const Operation&) const = default;
};

// Which folder the baseline describes: the file system that holds the sync
// folder and the folder's inode. A sync folder that is an unmounted mount
// point, or a different folder put in its place, has another identity.
struct FolderIdentity {
  std::uint64_t volume = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

struct Journal {
  std::optional<Catalog> baseline;
  std::optional<Operation> operation;
  // Keyed by path key; ordered by key, which is also the written order.
  std::map<std::string, Fingerprint> fingerprints;
  // Written as the extra member "folder" after the three fields, only when
  // known; readers that do not know it skip it.
  std::optional<FolderIdentity> folder;
  bool operator==(const Journal&) const = default;
};

// Which local file stood under a path, and when it last changed: its
// change time moves with every write and every replacement (a rename into
// place included), and no program can set it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t changed_seconds = 0;
  std::uint32_t changed_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Whether two identities name one file with no change between them: the
// same inode and change time. The device number is left out: a reboot can
// number the same volume otherwise (a btrfs subvolume, an LVM or dm-crypt
// volume, a removable disk), and the records name files of one sync folder,
// whose walk never crosses into another file system.
[[nodiscard]] inline bool same_unchanged_file(const FileIdentity& a, const FileIdentity& b) {
  return a.inode == b.inode && a.changed_seconds == b.changed_seconds &&
         a.changed_nanoseconds == b.changed_nanoseconds;
}
// What stood under a path: a file, or nothing (no value inside).
using StoodThere = std::optional<FileIdentity>;

// One file a pass is about to take in from the server, recorded before the
// file is moved into place or removed. A pass killed after that, before any
// journal records the outcome, leaves the next pass to find out from the
// folder which of them happened: a file that holds `sha256` under `path`
// after a download is the server's `entry`; a path that no longer holds the
// removed content lost it to the deletion.
struct IntakeRecord {
  std::string path;    // the local file's path, '/' separated
  std::string sha256;  // what the download puts there, or what the deletion removes
  std::optional<Entry> entry;  // the server's entry a download puts at `path`; none for a deletion
  // What stood under the path's key when the pass planned the record: while
  // that very file (or nothing) still stands there (see
  // same_unchanged_file), the record was not carried out. Unknown (no
  // value) in records of older files, which are judged by content alone.
  std::optional<StoodThere> before;
  // A later pass saw that the record had happened (or that the path changed
  // after the plan, carried over as a deletion) and carried it over: it
  // stands however the file has changed since.
  bool seen = false;
  bool operator==(const IntakeRecord&) const = default;
};

// The records of one pass, tied to the journal save they extend: they say
// what happened after that save, so they count only while the journal file
// is still that save.
struct Intake {
  std::optional<std::string> journal;  // that save's object id (32 hex); none when there was no journal
  std::vector<IntakeRecord> files;
  bool operator==(const Intake&) const = default;
};

[[nodiscard]] json::JsonResult<Fingerprint> read_fingerprint(const json::Value& value);
[[nodiscard]] json::JsonResult<Operation> read_operation(const json::Value& value);
[[nodiscard]] json::JsonResult<Journal> read_journal(const json::Value& value);
// Parses the journal's plaintext; the parsed document is wiped afterwards.
// The document borrows the plaintext's own bytes instead of copying them, so
// the wipe (and that of a parse that fails) overwrites parts of `plaintext`
// too: it is the caller's writable buffer, which it wipes anyway. `blocks`,
// when given, lends the parse its memory.
[[nodiscard]] json::JsonResult<Journal> parse_journal(std::span<char> plaintext,
                                                      json::ArenaBlocks* blocks = nullptr);
// The same for a journal object whose "baseline" member was taken off the
// front (the caller holds that catalogue): a "baseline" member in
// `plaintext` is a repeat of it (Duplicate).
[[nodiscard]] json::JsonResult<Journal> parse_journal_after_baseline(std::span<char> plaintext,
                                                                     json::ArenaBlocks* blocks = nullptr);

// Parses the intake file's plaintext; the parsed document is wiped afterwards.
[[nodiscard]] json::JsonResult<Intake> parse_intake(std::string_view text);

void write_fingerprint(json::Writer& writer, const Fingerprint& fingerprint);
void write_operation(json::Writer& writer, const Operation& operation);
void write_journal(json::Writer& writer, const Journal& journal);
[[nodiscard]] std::string write_journal_json(const Journal& journal);
[[nodiscard]] std::string write_intake_json(const Intake& intake);

}  // namespace sc
