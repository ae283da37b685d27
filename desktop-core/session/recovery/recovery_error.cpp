/*
 * Turns a RecoveryError into its display text or its test output, using only the field that
 * belongs to its kind.
 */
#include "desktop-core/session/recovery/recovery_error.h"

namespace sc {

std::string recovery_error_message(const RecoveryError& error) {
  switch (error.kind) {
    case RecoveryErrorKind::Sheet:
      return sheet_code_error_message(error.sheet);
    case RecoveryErrorKind::Client:
      return std::string(error_message(error.client));
    case RecoveryErrorKind::WrongSheet:
      return std::string(kWrongSheetMessage);
  }
  // Reached only if `kind` holds a value outside the enumeration; without it the function would
  // end without a result.
  return std::string(error_message(error.client));
}

void PrintTo(const RecoveryError& error, std::ostream* out) {
  switch (error.kind) {
    case RecoveryErrorKind::Sheet:
      *out << "Sheet(";
      PrintTo(error.sheet, out);
      *out << ")";
      return;
    case RecoveryErrorKind::Client:
      *out << "Client(" << static_cast<int>(error.client) << ")";
      return;
    case RecoveryErrorKind::WrongSheet:
      *out << "WrongSheet";
      return;
  }
}

}  // namespace sc
