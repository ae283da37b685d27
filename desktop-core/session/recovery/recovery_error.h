#pragma once
// The error of account recovery: the sheet could not be read, a client step
// failed, or the sheet belongs to another account. Each has one message,
// which the page shows unchanged.
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/recovery_sheet/sheet_code_error.h"

namespace sc {

enum class RecoveryErrorKind : std::uint8_t { Sheet, Client, WrongSheet };

struct RecoveryError {
  RecoveryErrorKind kind = RecoveryErrorKind::Client;
  SheetCodeError sheet;                 // for Sheet
  ErrorCode client = ErrorCode::Trust;  // for Client

  [[nodiscard]] static RecoveryError of_sheet(SheetCodeError error) {
    return {RecoveryErrorKind::Sheet, error, ErrorCode::Trust};
  }
  [[nodiscard]] static RecoveryError of_client(ErrorCode code) { return {RecoveryErrorKind::Client, {}, code}; }
  [[nodiscard]] static RecoveryError wrong_sheet() { return {RecoveryErrorKind::WrongSheet, {}, ErrorCode::Trust}; }

  bool operator==(const RecoveryError&) const = default;
};

template <typename T>
using RecoveryResult = std::expected<T, RecoveryError>;

inline constexpr std::string_view kWrongSheetMessage = "Этот лист восстановления не подходит к вашему аккаунту.";

// The display text: the sheet error's message, the code's message, or the
// wrong-sheet message.
[[nodiscard]] std::string recovery_error_message(const RecoveryError& error);

// Readable form for test failure output, e.g. "Client(11)" or "Sheet(Group(3))".
void PrintTo(const RecoveryError& error, std::ostream* out);

}  // namespace sc
