#pragma once
// The sealing side of an upload: a thread that seals the reserved parts, in
// order, each into its own private temporary file. Each part is handed to
// the sending thread as soon as its file exists, so the part is sent while
// it is being sealed (GrowingPartFile); the next part's file is made only
// after the last one was sent and removed, so one temporary file exists at
// a time. A part of a checked file was presealed by the check: it is sealed
// again from its preseal (part 0 while the check still runs), hashed on
// the way only by a same-bytes check, and cut off before its signature
// goes unless it is the presealed container. Otherwise each part's
// plaintext is hashed as it is sealed, on a thread of its own, and for a
// checked file that digest must be the one the check took of the part, or
// the part is cut off before its last bytes go.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error_code.h"
#include "core/sha256.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/transfer/checked_content.h"
#include "desktop-core/transfer/growing_part_file.h"
#include "desktop-core/transfer/hand_over_queue.h"
#include "desktop-core/transfer/upload_source.h"

namespace sc {

// What the service answered for one part.
enum class PartAction : std::uint8_t { Count, Send };

// Threads besides the sealer's own that seal one part's chunks: one feeds
// the container's digest (or, for a presealed part, its same-bytes check),
// the others seal chunks. A digest is the sealing's critical path; two
// sealing threads outrun it.
inline constexpr unsigned kSealHelpers = 3;

// A part handed to the sending thread while it is sealed. The sealer keeps
// its own reference until it finished the part, so whichever side lets go
// last closes (and so removes) the temporary file.
using SealedPartQueue = HandOverQueue<std::shared_ptr<GrowingPartFile>>;

struct SealingJob {
  TransferContext& context;
  const UploadSource& source;
  std::span<const Part> parts;
  std::span<const PartAction> actions;  // one per part up to where the upload stops
  // Each sealed part's plaintext SHA-256 is taken too (a file's parts, for
  // the receipts and the comparison with the check); a presealed part's is
  // the one the check took.
  bool digest_parts = false;
  // For a checked file: what the check found. A part is finished only
  // once the check is, and only when its plaintext's digest is the one the
  // check took there (Busy otherwise, or the check's failure); it needs
  // `digest_parts`.
  CheckedContent* checked = nullptr;
  // The source holds the very bytes the check read and hashed (a small
  // file, read once into memory): the part is sealed from them and its
  // digest is the check's, without hashing them again.
  bool source_is_checked = false;
  std::atomic<bool>& cancel;
  SealedPartQueue& queue;
};

// For every part whose action is Send: creates its temporary file, pushes
// it, and seals into it; the part's outcome is given to its GrowingPartFile.
// It stops after the first part that fails. A failure before a part's file
// exists is pushed instead of the part. Io for a failed temporary file,
// random source, read or write (LocalSpace when the disk is full); Busy when
// a file source ends before its size or a sealed part's plaintext is not
// what the check read there; the check's failure for a checked file's
// part. Parts the service holds are not read.
void run_part_sealer(SealingJob& job);

}  // namespace sc
