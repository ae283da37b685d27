#include "desktop-core/wire/config.h"

#include <array>

#include "desktop-core/wire/record_fields.h"

namespace sc {

json::JsonResult<Config> read_config(const json::Value& value) {
  static constexpr std::array<json::Field, 2> kFields{
      {{"update_site", json::Presence::Optional}, {"update_hours"}}};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  auto site = wire_fields::read_optional(*record, 0, json::read_string);
  if (!site) return std::unexpected(site.error());
  auto hours = json::read_u64(record->at(1));
  if (!hours) return std::unexpected(hours.error());
  return Config{std::move(*site), *hours};
}

}  // namespace sc
