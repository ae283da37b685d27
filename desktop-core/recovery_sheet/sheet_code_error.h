#pragma once
// The error of the recovery sheet: reading a typed sheet code, a sheet image
// or a saved sheet PDF. Each kind has one fixed Russian message, which the
// recovery road shows to the user unchanged.
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

namespace sc {

enum class SheetCodeErrorKind : std::uint8_t {
  Format = 0,    // not a sheet code at all
  Group = 1,     // one group is malformed or fails its check value
  Checksum = 2,  // every group checks, the recovery code's own checksum does not
  File = 3,      // a sheet image or PDF cannot be read
};

struct SheetCodeError {
  SheetCodeErrorKind kind = SheetCodeErrorKind::Format;
  std::uint8_t group = 0;  // 1 to 9 for Group (the group as the user counts it), 0 otherwise

  [[nodiscard]] static constexpr SheetCodeError format_error() { return {SheetCodeErrorKind::Format, 0}; }
  [[nodiscard]] static constexpr SheetCodeError group_error(std::uint8_t number) {
    return {SheetCodeErrorKind::Group, number};
  }
  [[nodiscard]] static constexpr SheetCodeError checksum_error() { return {SheetCodeErrorKind::Checksum, 0}; }
  [[nodiscard]] static constexpr SheetCodeError file_error() { return {SheetCodeErrorKind::File, 0}; }

  bool operator==(const SheetCodeError&) const = default;
};

template <typename T>
using SheetResult = std::expected<T, SheetCodeError>;

// The display text of an error, exact UTF-8; Group names its number.
[[nodiscard]] std::string sheet_code_error_message(SheetCodeError error);

// Readable form for test failure output, e.g. "Group(3)".
void PrintTo(const SheetCodeError& error, std::ostream* out);

}  // namespace sc
