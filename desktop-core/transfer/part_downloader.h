#pragma once
// The fetching side of a download: one part of an entry into its own
// private temporary file, together with the digest that the part's
// signature must cover, taken from the bytes as they arrive (so the open
// need not read the container once more for it, nor wait for a read of
// the file).
#include <atomic>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/transfer/plaintext_blocks.h"

namespace sc {

// One downloaded part: the temporary file with its container, its length,
// and the digest its signature must cover (see start_object_digest), taken
// over exactly what the file holds; none for a file too short to be a
// container, which the open refuses.
struct DownloadedPart {
  TempFile file;
  std::uint64_t length = 0;
  std::optional<Digest32> stored_digest;
};

// Downloads one part into a new temporary file. With `arrival` (a ring of
// blocks that the download keeps across its parts) each arriving block is
// copied once into the ring, and written to the file and fed to the digest
// from there on two threads of their own, so the receiving thread waits for
// neither; without it (a small part) both happen on the calling thread.
// The download's error, or Io / LocalSpace for a local failure.
[[nodiscard]] Result<DownloadedPart> download_part(TransferContext& context, const Part& part,
                                                   const std::atomic<bool>& cancel, PlaintextBlocks* arrival);

}  // namespace sc
