#pragma once
// The fetching side of a download: one part of an entry into its own
// private temporary file, together with the digest that the part's
// signature must cover and a same-bytes check of those bytes, both taken
// from the bytes as they arrive (so the open need not read the container
// once more for the digest, nor wait for a read of the file, and its
// second read need not take a SHA-256 again).
#include <atomic>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/object_container.h"
#include "core/same_bytes_check.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/transfer/plaintext_blocks.h"

namespace sc {

// One downloaded part: the temporary file with its container, its length,
// and the digests of its stored bytes (see start_object_digest), taken
// over exactly what the file holds, the same-bytes check under the key the
// download was given; none for a file too short to be a container, which
// the open refuses.
struct DownloadedPart {
  TempFile file;
  std::uint64_t length = 0;
  std::optional<StoredDigests> stored_digests;
};

// Downloads one part into a new temporary file. With `arrival` (a ring of
// blocks that the download keeps across its parts) each arriving block is
// copied once into the ring, and written to the file, fed to the digest and
// fed to the same-bytes check from there on three threads of their own, so
// the receiving thread waits for none of them; without it (a small part)
// all happen on the calling thread. The download's error, or Io /
// LocalSpace for a local failure.
[[nodiscard]] Result<DownloadedPart> download_part(TransferContext& context, const Part& part,
                                                   const SameBytesKey& check_key, const std::atomic<bool>& cancel,
                                                   PlaintextBlocks* arrival);

}  // namespace sc
