/*
 * Turns error codes into their user messages, and success-or-error results into single bytes and
 * back.
 */
#include "core/error_code.h"

#include <array>

namespace sc {
namespace {

// Indexed by the numeric value of ErrorCode, so the order must follow the enum. A missing last
// entry would still compile and leave an empty message.
constexpr std::array<std::string_view, kErrorCodeCount> kMessages = {
    "Не удалось прочитать или сохранить данные",
    "Это имя или содержимое не поддерживается",
    "Не удалось войти в аккаунт",
    "Нет связи с облаком",
    "На выбранном диске не хватает места",
    "Место в облаке закончилось",
    "В папке «Всегда доступно» не хватает места",
    "Без компьютера с резервом загружать файлы можно только в папку «Всегда доступно»",
    "Данные изменились на другом устройстве",
    "Файл занят. Попробуем позже",
    "Не удалось проверить подлинность данных",
    "Слишком много попыток восстановления. Попробуйте через час.",
    "Этот компьютер нужно подтвердить заново",
    "Адрес сайта для приглашений не настроен",
    "Папка синхронизации недоступна. Подключите диск или верните папку на прежнее место. Копии в облаке не удалены.",
};

}  // namespace

std::string_view error_message(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A value outside the table gets the Io message rather than reading past the end.
  return index < kMessages.size() ? kMessages[index] : kMessages[0];
}

std::uint8_t result_byte(const std::expected<void, ErrorCode>& result) {
  return result ? kNoErrorByte : static_cast<std::uint8_t>(result.error());
}

std::expected<void, ErrorCode> result_from_byte(std::uint8_t byte) {
  if (byte == kNoErrorByte) return {};
  // Relies on the codes filling 0 to 14 just below the success byte: 14 becomes MissingFolder, 15
  // is success and 16 falls through to Io.
  if (byte < kNoErrorByte) return std::unexpected(static_cast<ErrorCode>(byte));
  return std::unexpected(ErrorCode::Io);
}

}  // namespace sc
