/*
 * Decodes one listed pairing request, reading each member by its index in the field table and
 * stopping at the first error.
 */
#include "desktop-core/wire/notice.h"

#include <array>

namespace sc {

json::JsonResult<Notice> read_notice(const json::Value& value) {
  static constexpr std::array<json::Field, 5> kFields{
      {{"id"}, {"name"}, {"kind"}, {"created"}, {"payload"}}};
  auto record = json::bind_record(value, kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Notice notice;
  auto id = json::read_string(record->at(0));
  if (!id) return std::unexpected(id.error());
  auto name = json::read_string(record->at(1));
  if (!name) return std::unexpected(name.error());
  auto kind = json::read_string(record->at(2));
  if (!kind) return std::unexpected(kind.error());
  auto created = json::read_u64(record->at(3));
  if (!created) return std::unexpected(created.error());
  notice.id = std::move(*id);
  notice.name = std::move(*name);
  notice.kind = std::move(*kind);
  notice.created = *created;
  // The payload is kept as the JSON value that arrived, with no check of its type or members, so
  // whoever reads it must check its shape first.
  notice.payload = record->at(4);
  return notice;
}

}  // namespace sc
