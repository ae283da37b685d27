#pragma once
// Config: the update settings of GET /v1/config, read for the update task.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace sc {

struct Config {
  // The address of the release information; none means: do not check.
  std::optional<std::string> update_site;
  // Hours between two checks.
  std::uint64_t update_hours = 0;
};

// An object (other members such as "invite_site" skipped) or the array
// [update_site, update_hours].
[[nodiscard]] json::JsonResult<Config> read_config(const json::Value& value);

}  // namespace sc
