#pragma once
// Revision: one element of the account-state page (GET /v1/account-state).
#include <cstdint>
#include <string>

#include "core/json.h"

namespace sc {

struct Revision {
  std::uint64_t sequence = 0;
  // The state's signed encoding in standard base64 with padding.
  std::string state;
};

// An object with both members in any order (others skipped) or the array
// [sequence, state].
[[nodiscard]] json::JsonResult<Revision> read_revision(const json::Value& value);

}  // namespace sc
