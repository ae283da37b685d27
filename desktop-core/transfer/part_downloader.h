#pragma once
// The fetching side of a download: one part of an entry into its own
// private temporary file, together with the digest that the part's
// signature must cover, taken while the bytes were written (so the open need
// not read the container once more for it).
#include <atomic>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/transfer/trailing_file_hash.h"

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

// Downloads one part into a new temporary file, its digest taken behind the
// writes on a thread of its own (TrailingFileHash::Follow::OnThread) or in one
// read of the file at the end on this thread (AtEnd, for a small part). The
// download's error, or Io / LocalSpace for a local failure.
[[nodiscard]] Result<DownloadedPart> download_part(TransferContext& context, const Part& part,
                                                   const std::atomic<bool>& cancel, TrailingFileHash::Follow follow);

}  // namespace sc
