#pragma once
// Every object this computer stores goes through upload_object_parts: each
// part of a user's file and each new catalogue version. The service is asked
// first which parts it still needs (a reservation); those are sealed into
// private temporary files and sent, the others are only counted, so an
// interrupted upload resumes where it stopped.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/receipts.h"
#include "desktop-core/catalog/sync_progress.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/transfer/upload_source.h"

namespace sc {

inline constexpr std::string_view kClassRegular = "regular";
inline constexpr std::string_view kClassAlways = "always";
inline constexpr std::string_view kClassCatalog = "catalog";

// What a file upload reports and records, owned by the caller: the open
// receipts of the operation, the file's count of stored parts (0 for a new
// file), the shell's callback and the entry being uploaded (its parts give
// the sizes reported).
struct UploadProgress {
  Receipts& receipts;
  std::uint64_t stored_parts = 0;
  const ProgressCallback& report;
  const Entry& entry;
  // Set when the upload ended Busy because a part the service already holds
  // cannot be vouched for: the receipts do not record it, or the file no
  // longer has the bytes that were sealed into it. Those part ids can never
  // be published for this content; the change must be planned again.
  bool stale_parts = false;
};

// Uploads `source` (`size` bytes) as the objects `parts` of `storage_class`.
//
// Invalid for a size above 20,000,000,000, a part count or a part size that
// does not describe the source; Trust for a part id that is not canonical
// hex; the reservation's error as it comes; Trust for a reply that does not
// hold exactly one record per part or names a status other than
// "protected", "reserved" or "uploading". Parts are handled in list order:
// a "protected" part is counted, a "reserved" part is sealed in 1 MiB chunks
// into a temporary file (Io when that fails) and sent (the send's error);
// the first "uploading" part ends the call with Busy, the parts before it
// having been handled.
//
// With `progress` (a file upload) every stored part is recorded in the
// receipts with the SHA-256 of the plaintext sealed into it, and reported:
// Sent with the size of the entry's next part, then Uploading with
// min(99, stored × 100 / parts). A part the service already holds counts
// only when the receipts record it and the file's bytes at its place, as
// the content check read them, hash to the recorded digest; otherwise the
// result is Busy with `stale_parts` set, and nothing is sent. A file source
// is checked against its expected SHA-256 before anything is recorded or
// sent; the check also takes each part's digest, and the plaintext sealed
// into a part must hash to that part's digest, or the part is cut off
// before the service has all of it and the result is Busy. The file must
// still be `size` bytes long once every part is stored (Busy otherwise).
//
// Parts go strictly one after another: a part is sent while it is sealed
// into its temporary file (the request reads the file behind the sealer,
// its length being the container's stored size), and the file is removed
// before the next part is sealed, so one sealed part is on disk at a time
// and none survives the call. A part whose sealing fails is cut off before
// the service has all of it, so the service stores nothing for it, and the
// sealing's failure is the result. A part is recorded only once the service
// acknowledged it. The first part is sealed while the file's content is
// checked, and nothing is sent before that check passed. The plaintext is
// read once per part and shared by the container and the digests over it.
// A single part of up to 1 MiB is read once, checked and sealed from
// those bytes on the calling thread while the reservation is asked for on
// a thread of its own, and sent whole once both are done; it is sent only
// when the service wants it. Parts stored before a failure stay stored and
// recorded.
[[nodiscard]] Status upload_object_parts(TransferContext& context, const UploadSource& source, std::uint64_t size,
                                         std::span<const Part> parts, std::string_view storage_class,
                                         UploadProgress* progress);

}  // namespace sc
