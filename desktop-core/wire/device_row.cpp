#include "desktop-core/wire/device_row.h"

#include <array>

#include "desktop-core/wire/record_fields.h"

namespace sc {

json::JsonResult<DeviceRow> read_device_row(const json::Value& value) {
  using json::Presence;
  static constexpr std::array<json::Field, 7> kFields{{
      {"id"},
      {"name", Presence::Optional},
      {"kind"},
      {"status"},
      {"this_device"},
      {"online"},
      {"last_seen_minutes", Presence::Optional},
  }};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  DeviceRow row;
  auto id = json::read_string(record->at(0));
  if (!id) return std::unexpected(id.error());
  auto name = wire_fields::read_optional(*record, 1, json::read_string);
  if (!name) return std::unexpected(name.error());
  auto kind = json::read_string(record->at(2));
  if (!kind) return std::unexpected(kind.error());
  auto status = json::read_string(record->at(3));
  if (!status) return std::unexpected(status.error());
  auto this_device = json::read_bool(record->at(4));
  if (!this_device) return std::unexpected(this_device.error());
  auto online = json::read_bool(record->at(5));
  if (!online) return std::unexpected(online.error());
  auto last_seen = wire_fields::read_optional(*record, 6, json::read_u64);
  if (!last_seen) return std::unexpected(last_seen.error());
  row.id = std::move(*id);
  row.name = std::move(*name);
  row.kind = std::move(*kind);
  row.status = std::move(*status);
  row.this_device = *this_device;
  row.online = *online;
  row.last_seen_minutes = *last_seen;
  return row;
}

}  // namespace sc
