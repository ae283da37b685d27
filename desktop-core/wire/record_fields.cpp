/*
 * Reads a JSON number as a signed 64-bit integer by checking the number's text and then converting
 * it, with no detour through floating point.
 */
#include "desktop-core/wire/record_fields.h"

#include <charconv>

namespace sc::wire_fields {

json::JsonResult<std::int64_t> read_i64(const json::Value& value) {
  if (!value.is_number()) return std::unexpected(json::JsonError::WrongType);
  const std::string_view token = value.number_token();
  std::size_t start = token.starts_with('-') ? 1 : 0;
  if (start == token.size()) return std::unexpected(json::JsonError::OutOfRange);
  // Leaves only digits after the sign, so 1.5 and 1e3 are refused even though the second is a
  // whole number.
  for (std::size_t i = start; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return std::unexpected(json::JsonError::OutOfRange);
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  // 9223372036854775808 is one above the maximum and ends here with an error instead of wrapping.
  if (ec != std::errc() || end != token.data() + token.size()) return std::unexpected(json::JsonError::OutOfRange);
  return n;
}

}  // namespace sc::wire_fields
