#pragma once
// The sealing side of an upload: a thread that seals the reserved parts, in
// order, each into its own private temporary file. Each part is handed to
// the sending thread as soon as its file exists, so the part is sent while
// it is being sealed (GrowingPartFile); the next part's file is made only
// after the last one was sent and removed, so one temporary file exists at
// a time. Part 0 is sealed while the file's content is checked. It also
// hashes the plaintext it sealed (and the parts it skipped, read from the
// source) in file order, for the upload's final content check; that hash
// runs on a thread of its own, so neither reading nor sealing waits for it.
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
#include "desktop-core/transfer/growing_part_file.h"
#include "desktop-core/transfer/hand_over_queue.h"
#include "desktop-core/transfer/upload_source.h"

namespace sc {

// What the service answered for one part.
enum class PartAction : std::uint8_t { Count, Send };

// Threads besides the sealer's own that seal one part's chunks: one feeds
// the container's digest, the others seal chunks. The digest is the
// sealing's critical path; two sealing threads outrun it.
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
  bool hash_content = false;
  // Each sealed part's plaintext SHA-256 is taken too (a file's parts, for
  // the receipts).
  bool digest_parts = false;
  // For parts the service already holds (Count), the SHA-256 of the
  // plaintext that was sealed into them, one per part when given: with
  // `hash_content`, such a part's bytes in the source must still hash to it.
  std::span<const std::optional<Digest32>> stored_digests;
  std::atomic<bool>& cancel;
  SealedPartQueue& queue;
  // Set before the sealer stops with Busy because a part the service holds
  // was sealed from other bytes than the source now has there: its part id
  // can never be published with this content. Written before the Busy is
  // pushed, so the sending side may read it once it popped that failure.
  bool stale_part = false;
  // Filled by run_part_sealer once every part was handled.
  Sha256 content_digest;
  std::uint64_t content_bytes = 0;
  // Io when a skipped part could not be read for the digest; Busy when the
  // source ended early.
  Status content_status;
};

// For every part whose action is Send: creates its temporary file, pushes
// it, and seals into it; the part's outcome is given to its GrowingPartFile.
// It stops after the first part that fails. A failure before a part's file
// exists is pushed instead of the part. Io for a failed temporary file,
// random source, read or write (LocalSpace when the disk is full); Busy when
// a file source ends before its size, or (with `stale_part` set, pushed)
// when a part the service holds does not match its stored digest.
void run_part_sealer(SealingJob& job);

}  // namespace sc
