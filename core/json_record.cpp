// Typed reading of JSON values and binding of records to their field lists.
#include <charconv>

#include "core/json.h"

namespace sc::json {

// Works on the number's own text instead of a floating-point value, so large integers keep every
// digit. The narrower integer readers call this first and then check their own range.
JsonResult<std::uint64_t> read_u64(const Value& v) {
  if (!v.is_number()) return std::unexpected(JsonError::WrongType);
  const std::string_view token = v.number_token();
  // Only plain digits: no sign (so "-0" is refused too), fraction or exponent.
  for (char c : token)
    if (c < '0' || c > '9') return std::unexpected(JsonError::OutOfRange);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  // An overflow shows up in ec: 18446744073709551615 is read, while 18446744073709551616 gives
  // OutOfRange.
  if (ec != std::errc() || end != token.data() + token.size()) return std::unexpected(JsonError::OutOfRange);
  return n;
}

JsonResult<std::uint32_t> read_u32(const Value& v) {
  auto n = read_u64(v);
  if (!n) return std::unexpected(n.error());
  // The range test has to come before the cast, which would silently turn 4294967296 into 0.
  if (*n > 0xFFFF'FFFFull) return std::unexpected(JsonError::OutOfRange);
  return static_cast<std::uint32_t>(*n);
}

JsonResult<std::uint8_t> read_u8(const Value& v) {
  auto n = read_u64(v);
  if (!n) return std::unexpected(n.error());
  if (*n > 0xFF) return std::unexpected(JsonError::OutOfRange);
  return static_cast<std::uint8_t>(*n);
}

JsonResult<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(JsonError::WrongType);
  return v.bool_value();
}

JsonResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(JsonError::WrongType);
  return std::string(v.string_value());
}

// The result owns no text, so it must not be used after the storage behind v's string is gone.
JsonResult<std::string_view> read_string_view(const Value& v) {
  if (!v.is_string()) return std::unexpected(JsonError::WrongType);
  return std::string_view(v.string_value());
}

JsonResult<Bytes> read_byte_array(const Value& v, std::size_t exact) {
  if (!v.is_array()) return std::unexpected(JsonError::WrongType);
  const auto& items = v.items();
  // An exact of 0 means any length is accepted, so this argument cannot demand an empty array.
  if (exact != 0 && items.size() != exact) return std::unexpected(JsonError::BadLength);
  Bytes out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto byte = read_u8(item);
    if (!byte) return std::unexpected(byte.error());
    out.push_back(*byte);
  }
  return out;
}

// The length is checked before anything is written, but elements are stored as they are read. For
// [1,2,300] the call fails with the first two bytes of out already overwritten.
JsonResult<void> read_byte_array_into(const Value& v, std::span<std::uint8_t> out) {
  if (!v.is_array()) return std::unexpected(JsonError::WrongType);
  const auto& items = v.items();
  if (items.size() != out.size()) return std::unexpected(JsonError::BadLength);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto byte = read_u8(items[i]);
    if (!byte) return std::unexpected(byte.error());
    out[i] = *byte;
  }
  return {};
}

// Accepts a name either as "A" or as {"A":null} and returns its position in names, so the order of
// that list is part of the result.
JsonResult<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names) {
  std::string_view name;
  if (v.is_string()) {
    name = v.string_value();
  } else if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null()) {
    name = v.members()[0].key;
  } else {
    return std::unexpected(JsonError::WrongType);
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(JsonError::BadName);
}

// The record holds pointers into v, so v must outlive it and stay unchanged.
JsonResult<RecordView> bind_record(const Value& v, std::span<const Field> fields, UnknownMembers unknown) {
  RecordView record(fields.size());
  if (v.is_array()) {
    const auto& items = v.items();
    // Only fields with a default may be left off the end.
    std::size_t minimum = fields.size();
    while (minimum > 0 && fields[minimum - 1].presence == Presence::Trailing) --minimum;
    // With one required field followed by two trailing ones, minimum is 1, so arrays of 1 to 3
    // items are accepted.
    if (items.size() < minimum || items.size() > fields.size()) return std::unexpected(JsonError::BadLength);
    for (std::size_t i = 0; i < items.size(); ++i) record.set(i, &items[i]);
    return record;
  }
  if (!v.is_object()) return std::unexpected(JsonError::WrongType);
  for (const auto& member : v.members()) {
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == member.key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      if (unknown == UnknownMembers::Refuse) return std::unexpected(JsonError::Unknown);
      continue;
    }
    // A member whose value is JSON null still sets a non-null pointer, so it counts as present
    // here and in the Required check below.
    if (record.raw(index) != nullptr) return std::unexpected(JsonError::Duplicate);
    record.set(index, &member.value);
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == Presence::Required && record.raw(i) == nullptr)
      return std::unexpected(JsonError::Missing);
  return record;
}

}  // namespace sc::json
