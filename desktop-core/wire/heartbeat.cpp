#include "desktop-core/wire/heartbeat.h"

#include <array>

namespace sc {

json::JsonResult<Heartbeat> read_heartbeat(const json::Value& value) {
  static constexpr std::array<json::Field, 1> kFields{{{"rules_version"}}};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  auto version = json::read_u64(record->at(0));
  if (!version) return std::unexpected(version.error());
  return Heartbeat{*version};
}

}  // namespace sc
