#pragma once
// DeviceRow: one device of the account as GET /v1/devices lists it, read for
// the desktop shell's device list.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace sc {

struct DeviceRow {
  std::string id;
  std::optional<std::string> name;
  std::string kind;
  std::string status;
  bool this_device = false;
  bool online = false;
  std::optional<std::uint64_t> last_seen_minutes;
};

// An object with its members in any order (others skipped; "name" and
// "last_seen_minutes" may be missing or null) or an array of the seven values.
[[nodiscard]] json::JsonResult<DeviceRow> read_device_row(const json::Value& value);

}  // namespace sc
