/*
 * Turns one JSON value into a Storage by binding it to a table of eleven fields and then copying
 * the fields out by position. The first failure, whether in the binding or in a single number,
 * ends the read and its error goes to the caller, so a half-filled Storage never leaves the
 * function.
 */
#include "desktop-core/wire/storage.h"

#include <array>

#include "desktop-core/wire/record_fields.h"

namespace sc {

json::JsonResult<Storage> read_storage(const json::Value& value) {
  using json::Presence;
  // The order here fixes the index used by the reads below: 0 to 3 are the required figures, 4 is
  // grace_until, 5 to 8 are the optional 64-bit ones, 9 and 10 the percentages. Moving a row means
  // changing those indexes too.
  static constexpr std::array<json::Field, 11> kFields{{
      {"used_bytes"},
      {"quota_bytes"},
      {"always_used_bytes"},
      {"always_limit_bytes"},
      {"grace_until", Presence::Optional},
      {"trash_bytes", Presence::Optional},
      {"trash_days", Presence::Optional},
      {"mass_delete_count", Presence::Optional},
      {"mass_delete_seconds", Presence::Optional},
      {"warn_percent", Presence::Optional},
      {"stop_percent", Presence::Optional},
  }};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());

  Storage storage;
  std::uint64_t* const required[] = {&storage.used_bytes, &storage.quota_bytes, &storage.always_used_bytes,
                                     &storage.always_limit_bytes};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = json::read_u64(record->at(i));
    if (!n) return std::unexpected(n.error());
    *required[i] = *n;
  }
  auto grace = wire_fields::read_optional(*record, 4, wire_fields::read_i64);
  if (!grace) return std::unexpected(grace.error());
  storage.grace_until = *grace;
  std::optional<std::uint64_t>* const optional64[] = {&storage.trash_bytes, &storage.trash_days,
                                                       &storage.mass_delete_count, &storage.mass_delete_seconds};
  // Entry i of the pointer table belongs to field 5 + i, so i = 2 reads field 7,
  // mass_delete_count.
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = wire_fields::read_optional(*record, 5 + i, json::read_u64);
    if (!n) return std::unexpected(n.error());
    *optional64[i] = *n;
  }
  auto warn = wire_fields::read_optional(*record, 9, json::read_u32);
  if (!warn) return std::unexpected(warn.error());
  storage.warn_percent = *warn;
  auto stop = wire_fields::read_optional(*record, 10, json::read_u32);
  if (!stop) return std::unexpected(stop.error());
  storage.stop_percent = *stop;
  return storage;
}

}  // namespace sc
