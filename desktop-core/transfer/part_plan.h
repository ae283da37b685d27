#pragma once
// How a file becomes a catalogue entry: its content cut into parts of
// 64 MiB (the last holds the rest, an empty file has one empty part), each
// part a separate object under a fresh id, sealed with a key bound to that id.
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.h"
#include "core/object_header.h"
#include "core/random_source.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"

namespace sc {

// The parts of a file of `size` bytes, each with a fresh object id: Quota
// above 20,000,000,000 bytes, Io when the random source fails.
[[nodiscard]] Result<std::vector<Part>> plan_parts(std::uint64_t size, RandomSource& random);

// The key context of a part object: the account id, the part id's 16 bytes
// and key number 1; Trust for an id that is not canonical 32-hex.
[[nodiscard]] Result<ObjectKeyContext> part_key_context(std::string_view part_id, const TransferContext& context);

// The entry of a new or changed file: its path, size, SHA-256 and
// modification time, this computer as signer, and freshly named parts.
[[nodiscard]] Result<Entry> new_entry_for(std::string path, std::uint64_t size, std::string sha256,
                                          std::uint64_t modified, TransferContext& context);

// The same for a scanned file (its path, size, sha256 and modified).
template <typename Scanned>
[[nodiscard]] Result<Entry> new_entry(const Scanned& file, TransferContext& context) {
  return new_entry_for(file.path, file.size, file.sha256, file.modified, context);
}

}  // namespace sc
