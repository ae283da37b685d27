#pragma once
// Rebuilding an entry's content from its part objects: each part is
// downloaded into a private temporary file, its container is verified
// against the key of the computer that wrote the entry and decrypted into
// the new file, and the whole result must have the entry's size and SHA-256.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"

namespace sc {

// The stored size of a part of `size` plaintext bytes, the most its
// download may bring: size + 16 per started MiB + 232.
[[nodiscard]] std::uint64_t part_download_limit(std::uint64_t size);

// Parts are fetched and opened one after another, so that one part's
// container at most is on disk at a time: its digest is taken while it
// arrives, its open runs on helper threads, and the new file is hashed and
// written back behind the writes on threads of their own. A file of one
// chunk (at most 1 MiB) is fetched, opened and hashed on the calling thread
// instead, with buffers of its own size.
//
// Writes the entry's content into `new_file`, which must not exist yet
// (Io when it does or cannot be created). Trust for a signer that is not
// canonical hex or not among `accepted_signers`, part sizes that do not add
// up to the entry's size (before anything is fetched), a part signed by
// anyone but the entry's signer or otherwise rejected, a wrong total size or
// SHA-256; the download's error as it comes; Io for a local read or write.
// On success the file carries the entry's modification time (whole
// seconds; where the file system refuses it, the time of the download) and
// is flushed to the disk; on failure it is removed (Io when the removal
// fails).
[[nodiscard]] Status download_object_parts(TransferContext& context, const Entry& entry,
                                           std::span<const PublicKey32> accepted_signers,
                                           const std::filesystem::path& new_file);

// The same for the name `new_name` in the open directory `dir`.
[[nodiscard]] Status download_object_parts_at(TransferContext& context, const Entry& entry,
                                              std::span<const PublicKey32> accepted_signers, int dir,
                                              const std::string& new_name);

}  // namespace sc
