#pragma once
// Heartbeat: the reply of POST /v1/heartbeat.
#include <cstdint>

#include "core/json.h"

namespace sc {

struct Heartbeat {
  // The rules version the service considers current.
  std::uint64_t rules_version = 0;
};

// An object (others members skipped) or a one-value array.
[[nodiscard]] json::JsonResult<Heartbeat> read_heartbeat(const json::Value& value);

}  // namespace sc
