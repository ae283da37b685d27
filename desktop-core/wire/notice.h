#pragma once
// Notice: one pairing request of a new computer, as GET /v1/pairings lists
// it to the account's signed-in computers.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace sc {

struct Notice {
  // The pairing id (64 lower-case hex characters; checked where it is used).
  std::string id;
  std::string name;
  std::string kind;
  // UNIX seconds of the request.
  std::uint64_t created = 0;
  // The new computer's first message: {"commit", "device"}.
  json::Value payload;
};

// An object with the five members in any order (others skipped) or an array
// of the five values in declaration order.
[[nodiscard]] json::JsonResult<Notice> read_notice(const json::Value& value);

}  // namespace sc
