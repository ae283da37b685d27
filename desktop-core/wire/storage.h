#pragma once
// Storage: the account's storage figures, the reply of GET and PUT
// /v1/storage, read for the desktop shell.
#include <cstdint>
#include <optional>

#include "core/json.h"

namespace sc {

struct Storage {
  std::uint64_t used_bytes = 0;
  std::uint64_t quota_bytes = 0;
  std::uint64_t always_used_bytes = 0;
  std::uint64_t always_limit_bytes = 0;
  // End of a grace period, UNIX seconds.
  std::optional<std::int64_t> grace_until;
  std::optional<std::uint64_t> trash_bytes;
  std::optional<std::uint64_t> trash_days;
  std::optional<std::uint64_t> mass_delete_count;
  std::optional<std::uint64_t> mass_delete_seconds;
  std::optional<std::uint32_t> warn_percent;
  std::optional<std::uint32_t> stop_percent;
};

// An object with its members in any order (others skipped; the seven
// optional ones may be missing or null) or an array of the eleven values.
[[nodiscard]] json::JsonResult<Storage> read_storage(const json::Value& value);

}  // namespace sc
