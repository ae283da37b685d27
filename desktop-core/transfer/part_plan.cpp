/*
 * Cuts a file's size into parts with fresh ids and puts them, with the file's metadata, into an
 * entry. A part's id is later parsed back into the context for its key.
 */
#include "desktop-core/transfer/part_plan.h"

#include "account/ed25519.h"
#include "core/hex.h"
#include "desktop-core/paths/temp_file.h"

namespace sc {

Result<std::vector<Part>> plan_parts(std::uint64_t size, RandomSource& random) {
  // Checked before anything is reserved, so the list never exceeds 299 parts.
  if (size > kMaxFileBytes) return std::unexpected(ErrorCode::Quota);
  const std::uint64_t count = part_count(size);
  std::vector<Part> parts;
  parts.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto id = new_object_id(random);
    // A failure midway discards the parts already named: the caller gets the whole list or none.
    if (!id) return std::unexpected(ErrorCode::Io);
    // 67,108,865 bytes give parts of 67,108,864 and 1.
    parts.push_back(Part{std::move(*id), part_size(size, i)});
  }
  return parts;
}

Result<ObjectKeyContext> part_key_context(std::string_view part_id, const TransferContext& context) {
  auto id = parse_hex_id(part_id);
  if (!id) return std::unexpected(id.error());
  return ObjectKeyContext{context.context_id, *id, 1};
}

Result<Entry> new_entry_for(std::string path, std::uint64_t size, std::string sha256, std::uint64_t modified,
                            TransferContext& context) {
  auto parts = plan_parts(size, context.random);
  if (!parts) return std::unexpected(parts.error());
  return Entry{
      .path = std::move(path),
      .size = size,
      .sha256 = std::move(sha256),
      .modified = modified,
      .signer = hex_string(ed25519_public_key(context.signing_key)),
      .parts = std::move(*parts),
  };
}

}  // namespace sc
