#pragma once
// The sealed journal "sync.e1": the object id of the save as 32 hex
// characters, then an object container holding the journal's compact JSON,
// sealed with the account's first key and signed by this computer, so only
// this computer produces a journal that it accepts. A save replaces the file
// durably (write "sync.new", flush it, rename it over "sync.e1", flush the
// folder): after a crash the folder holds the old or the new journal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/error_code.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "desktop-core/catalog/object_buffers.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/journal_records.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {

// Largest journal JSON.
inline constexpr std::uint64_t kMaxJournalJsonBytes = 50'331'648;
// Largest container copied when loading: the stored size of the largest
// journal, plus one byte so that a longer file is seen as too long.
inline constexpr std::uint64_t kMaxJournalContainerBytes = 232 + kMaxJournalJsonBytes + 48 * 16 + 1;
inline constexpr std::size_t kJournalIdChars = 32;

// What seals and opens the engine's local files: the account's first key,
// the account id as context id, this computer's signing key and the state
// folder that holds them. The shell's transfer context lends these.
struct SealingKeys {
  const SecretKey32& master_key;
  Id16 context_id{};
  const SecretKey32& signing_seed;
  PublicKey32 signing_public{};
  std::filesystem::path state_dir;
};

// Quota when the JSON exceeds kMaxJournalJsonBytes (nothing written); Io for
// any file-system or random-source failure, leaving "sync.e1" untouched.
// `saved_id`, when given, receives the object id of the save (32 hex).
[[nodiscard]] Status save_journal(const SyncRoot& root, const SealingKeys& keys, const Journal& journal,
                                  RandomSource& random, FileSystem& fs = system_file_system(),
                                  std::string* saved_id = nullptr);

// The journal, or the empty journal when the file does not exist. Trust when
// the file is not a journal this computer sealed for this account (too short,
// a bad id, a rejected container, unreadable JSON); Io when it cannot be read.
[[nodiscard]] Result<Journal> load_journal(const SyncRoot& root, const SealingKeys& keys,
                                           FileSystem& fs = system_file_system());

// A catalogue text the journal's baseline may repeat byte for byte (the
// server's, which the pass fetches meanwhile): its SHA-256 and length.
struct KnownCatalogText {
  Digest32 sha256{};
  std::size_t size = 0;
};
// Asked once, only for a journal that has a baseline; may wait. Nothing when
// no such text is known.
using KnownCatalogSource = std::function<std::optional<KnownCatalogText>()>;

// The journal as load_journal reads it, except that a baseline whose text is
// exactly the known catalogue text is not parsed again: the journal then has
// no baseline and `baseline_is_known` is true (the caller holds that
// catalogue). Everything else in the file is read and checked as before.
struct LoadedJournal {
  Journal journal;
  bool baseline_is_known = false;
  // The object id of the save read (32 hex); none when there was no journal.
  std::optional<std::string> id;
};
// `buffers`, when given, lends the memory of the load.
[[nodiscard]] Result<LoadedJournal> load_journal_beside(const SyncRoot& root, const SealingKeys& keys,
                                                        const KnownCatalogSource& known, FileSystem& fs,
                                                        ObjectBuffers* buffers = nullptr);

// The same with the keys, randomness and file-system layer of the shell's
// transfer context (the signer's public key is derived from its seed).
[[nodiscard]] Status save_journal(const SyncRoot& root, const TransferContext& context, const Journal& journal,
                                  std::string* saved_id = nullptr);
[[nodiscard]] Result<Journal> load_journal(const SyncRoot& root, const TransferContext& context);
[[nodiscard]] Result<LoadedJournal> load_journal_beside(const SyncRoot& root, const TransferContext& context,
                                                        const KnownCatalogSource& known,
                                                        ObjectBuffers* buffers = nullptr);

// The intake file "sync.intake" beside the journal: what a pass is about to
// take in from the server (Intake), sealed, signed and replaced durably like
// the journal (through "sync.intake-new"), and written before the first
// file is moved into place or removed. It counts only while the journal is
// still the save it names; a later save makes it stale, and the pass then
// removes it.
//
// save_intake: Quota above kMaxJournalJsonBytes; LocalSpace when the disk
// or the quota is full; Io for other failures.
[[nodiscard]] Status save_intake(const SyncRoot& root, const SealingKeys& keys, const Intake& intake,
                                 RandomSource& random, FileSystem& fs = system_file_system());
// Nothing when there is no intake file; Trust and Io as load_journal.
[[nodiscard]] Result<std::optional<Intake>> load_intake(const SyncRoot& root, const SealingKeys& keys,
                                                        FileSystem& fs = system_file_system());
[[nodiscard]] Status save_intake(const SyncRoot& root, const TransferContext& context, const Intake& intake);
[[nodiscard]] Result<std::optional<Intake>> load_intake(const SyncRoot& root, const TransferContext& context);
// Removes the intake file, ignoring failure (a stale one is never used).
void remove_intake(const SyncRoot& root, FileSystem& fs);

// The sibling of the journal with another extension ("new", "receipts",
// "intake").
[[nodiscard]] std::filesystem::path journal_sibling(const SyncRoot& root, std::string_view extension);

}  // namespace sc
