/*
 * Provides the id and size checks for secret stores, and a store that keeps records in a list
 * searched by target name. Both operations build that name first, so a malformed id is Trust
 * before the list is looked at.
 */
#include "desktop-core/session/secret_store.h"

#include "core/hex.h"

namespace sc {

Result<std::string> secret_target_name(std::string_view account_id) {
  if (!parse_hex_id(account_id)) return std::unexpected(ErrorCode::Trust);
  std::string target(kSecretTargetPrefix);
  target += account_id;
  return target;
}

bool secret_record_size_ok(std::size_t size) { return size >= 1 && size <= kSecretRecordMaxBytes; }

Result<std::optional<SecretBytes>> MemorySecretStore::load(std::string_view account_id) {
  auto target = secret_target_name(account_id);
  if (!target) return std::unexpected(target.error());
  if (fail_) return std::unexpected(ErrorCode::Io);
  for (const auto& entry : entries_)
    if (entry.target == *target) return std::optional<SecretBytes>(entry.bytes.clone());
  // No record is a success with an empty optional.
  return std::optional<SecretBytes>();
}

Status MemorySecretStore::store(std::string_view account_id, ByteView bytes) {
  auto target = secret_target_name(account_id);
  if (!target) return std::unexpected(target.error());
  // Counts refused writes as well, but not calls with a malformed id.
  ++store_calls_;
  if (!secret_record_size_ok(bytes.size()) || fail_) return std::unexpected(ErrorCode::Io);
  for (auto& entry : entries_) {
    if (entry.target == *target) {
      // Replacing in place keeps one entry per target.
      entry.bytes = SecretBytes(bytes);
      return {};
    }
  }
  entries_.push_back(Entry{std::move(*target), SecretBytes(bytes)});
  return {};
}

}  // namespace sc
