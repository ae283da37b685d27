#pragma once
// The one error kind of the client library and the program around it. The
// user only ever sees an error as the fixed message of its kind.
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

namespace sc {

enum class ErrorCode : std::uint8_t {
  Io = 0,
  Invalid = 1,
  Authentication = 2,
  Unavailable = 3,
  LocalSpace = 4,
  Quota = 5,
  AlwaysFull = 6,
  ReserveRequired = 7,
  Conflict = 8,
  Busy = 9,
  Trust = 10,
  RecoveryLimited = 11,
  ConfirmAgain = 12,
  InviteSite = 13,
  MissingFolder = 14,
};

inline constexpr std::size_t kErrorCodeCount = 15;
// In byte-sized success-or-error results this value means success.
inline constexpr std::uint8_t kNoErrorByte = 15;

// The fixed Russian message of a kind, exact UTF-8, no trailing line feed.
[[nodiscard]] std::string_view error_message(ErrorCode code);

// Any operating-system I/O error is Io; its details are dropped. Callers that
// must tell a particular case apart look at the error before converting it.
[[nodiscard]] inline ErrorCode from_io_error(std::error_code) { return ErrorCode::Io; }

// Success-or-error as one byte: the code's value, or kNoErrorByte for success.
[[nodiscard]] std::uint8_t result_byte(const std::expected<void, ErrorCode>& result);
// The reverse; values above 15 do not occur and read as Io.
[[nodiscard]] std::expected<void, ErrorCode> result_from_byte(std::uint8_t byte);

template <typename T>
using Result = std::expected<T, ErrorCode>;
using Status = std::expected<void, ErrorCode>;

}  // namespace sc
