#pragma once
// Small readers shared by the reply records of the service client: optional
// fields (missing or null both give none) and the signed 64-bit integer.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace sc::wire_fields {

template <typename Read>
[[nodiscard]] auto read_optional(const json::RecordView& record, std::size_t field, Read&& read)
    -> json::JsonResult<std::optional<typename std::invoke_result_t<Read, const json::Value&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const json::Value&>::value_type;
  const json::Value* value = record.get(field);
  if (value == nullptr) return std::optional<T>{};
  auto read_value = read(*value);
  if (!read_value) return std::unexpected(read_value.error());
  return std::optional<T>(std::move(*read_value));
}

// A JSON integer from -2^63 to 2^63 - 1, without fraction or exponent.
[[nodiscard]] json::JsonResult<std::int64_t> read_i64(const json::Value& value);

}  // namespace sc::wire_fields
