/*
 * Turns parsed JSON values into invitation records, giving back the first error met. bind_record
 * matches the members to a field table, and each value is then read by its position in that table,
 * so table order and the at() indexes must change together.
 */
#include "desktop-core/wire/invite.h"

#include <array>

#include "core/hex.h"
#include "core/secret.h"
#include "desktop-core/wire/record_fields.h"

namespace sc {

Created::~Created() { wipe_string(token); }

json::JsonResult<Invite> read_invite(const json::Value& value) {
  static constexpr std::array<json::Field, 3> kFields{
      {{"id"}, {"used_by", json::Presence::Optional}, {"revoked"}}};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  auto id = json::read_string(record->at(0));
  if (!id) return std::unexpected(id.error());
  // An invitation nobody has used may lack this member, which is why its field is marked Optional
  // in the table.
  auto used_by = wire_fields::read_optional(*record, 1, json::read_string);
  if (!used_by) return std::unexpected(used_by.error());
  auto revoked = json::read_bool(record->at(2));
  if (!revoked) return std::unexpected(revoked.error());
  return Invite{std::move(*id), std::move(*used_by), *revoked};
}

json::JsonResult<Created> read_created(const json::Value& value) {
  static constexpr std::array<json::Field, 1> kFields{{{"token"}}};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  auto token = json::read_string_view(record->at(0));
  if (!token) return std::unexpected(token.error());
  // Checked on the view, so a 63-character token fails before an owned copy is made.
  if (!is_canonical_hex(*token, 64)) return std::unexpected(json::JsonError::WrongType);
  return Created(std::string(*token));
}

}  // namespace sc
