/*
 * Gives each sheet code error its two texts: the Russian message for the user and a short English
 * form for test output. Both switch over the kind and handle a value outside the enum after the
 * switch.
 */
#include "desktop-core/recovery_sheet/sheet_code_error.h"

namespace sc {

std::string sheet_code_error_message(SheetCodeError error) {
  switch (error.kind) {
    case SheetCodeErrorKind::Format:
      return "Введите код целиком, начиная с SC2S.";
    case SheetCodeErrorKind::Group:
      return "Проверьте группу " + std::to_string(error.group) + " в коде восстановления.";
    case SheetCodeErrorKind::Checksum:
      return "Код не совпадает с листом. Проверьте все группы.";
    case SheetCodeErrorKind::File:
      return "Не удалось прочитать QR. Выберите чёткое фото PNG/JPEG или PDF, сохранённый программой.";
  }
  return "Введите код целиком, начиная с SC2S.";
}

// GoogleTest finds this through the argument's namespace, so it must stay in sc. The group is cast
// because a uint8_t would print as a character.
void PrintTo(const SheetCodeError& error, std::ostream* out) {
  switch (error.kind) {
    case SheetCodeErrorKind::Format:
      *out << "Format";
      return;
    case SheetCodeErrorKind::Group:
      *out << "Group(" << static_cast<int>(error.group) << ")";
      return;
    case SheetCodeErrorKind::Checksum:
      *out << "Checksum";
      return;
    case SheetCodeErrorKind::File:
      *out << "File";
      return;
  }
  *out << "SheetCodeError(" << static_cast<int>(error.kind) << ")";
}

}  // namespace sc
