/*
 * Reads one account-state element into a Revision, stopping at the first error.
 */
#include "desktop-core/wire/revision.h"

#include <array>

namespace sc {

json::JsonResult<Revision> read_revision(const json::Value& value) {
  // This order gives the indexes used with at() below and the order of the array form.
  static constexpr std::array<json::Field, 2> kFields{{{"sequence"}, {"state"}}};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  auto sequence = json::read_u64(record->at(0));
  if (!sequence) return std::unexpected(sequence.error());
  auto state = json::read_string(record->at(1));
  if (!state) return std::unexpected(state.error());
  return Revision{*sequence, std::move(*state)};
}

}  // namespace sc
