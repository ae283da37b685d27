/*
 * Pins down the error codes' numbers, their message texts and their one-byte form. The expected
 * values are written out here rather than taken from the code under test, so a reordered enum or
 * an edited message makes a test fail.
 */
#include "core/error_code.h"

#include <gtest/gtest.h>

namespace sc {
namespace {

TEST(ErrorCode, EachKindHasItsExactMessage) {
  const std::pair<ErrorCode, std::string_view> table[] = {
      {ErrorCode::Io, "Не удалось прочитать или сохранить данные"},
      {ErrorCode::Invalid, "Это имя или содержимое не поддерживается"},
      {ErrorCode::Authentication, "Не удалось войти в аккаунт"},
      {ErrorCode::Unavailable, "Нет связи с облаком"},
      {ErrorCode::LocalSpace, "На выбранном диске не хватает места"},
      {ErrorCode::Quota, "Место в облаке закончилось"},
      {ErrorCode::AlwaysFull, "В папке \u00abВсегда доступно\u00bb не хватает места"},
      {ErrorCode::ReserveRequired,
       "Без компьютера с резервом загружать файлы можно только в папку \u00abВсегда доступно\u00bb"},
      {ErrorCode::Conflict, "Данные изменились на другом устройстве"},
      {ErrorCode::Busy, "Файл занят. Попробуем позже"},
      {ErrorCode::Trust, "Не удалось проверить подлинность данных"},
      {ErrorCode::RecoveryLimited, "Слишком много попыток восстановления. Попробуйте через час."},
      {ErrorCode::ConfirmAgain, "Этот компьютер нужно подтвердить заново"},
      {ErrorCode::InviteSite, "Адрес сайта для приглашений не настроен"},
      {ErrorCode::MissingFolder,
       "Папка синхронизации недоступна. Подключите диск или верните папку на прежнее место. Копии в облаке не "
       "удалены."},
  };
  // Makes the table cover as many codes as the count constant states, so raising the count without
  // adding a row here fails.
  ASSERT_EQ(std::size(table), kErrorCodeCount);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // The row position must equal the code's number, which also rules out duplicate or skipped
    // codes in the table.
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(error_message(table[i].first), table[i].second) << "value " << i;
  }
}

TEST(ErrorCode, GuillemetsAreTheUnicodeCharacters) {
  const std::string_view message = error_message(ErrorCode::AlwaysFull);
  // These are the UTF-8 bytes of the opening and closing guillemets, given raw so that the check
  // does not depend on how the compiler encodes character escapes.
  EXPECT_NE(message.find("\xC2\xAB"), std::string_view::npos);
  EXPECT_NE(message.find("\xC2\xBB"), std::string_view::npos);
  EXPECT_EQ(error_message(ErrorCode::RecoveryLimited).back(), '.');
}

TEST(ErrorCode, AnyIoErrorBecomesIo) {
  // ENOSPC is among them to show that even a full disk becomes Io here, not LocalSpace.
  for (int code : {ENOENT, EACCES, ENOSPC, EPIPE})
    EXPECT_EQ(from_io_error(std::error_code(code, std::generic_category())), ErrorCode::Io);
}

TEST(ErrorCode, SuccessByteIsFifteenAndZeroIsIo) {
  // Plain numbers instead of kNoErrorByte, so that changing the constant is noticed.
  EXPECT_EQ(result_byte(Status{}), 15);
  EXPECT_EQ(result_byte(std::unexpected(ErrorCode::Io)), 0);
  EXPECT_EQ(result_byte(std::unexpected(ErrorCode::MissingFolder)), 14);
  EXPECT_TRUE(result_from_byte(15).has_value());
  // Byte 0 is an error, not success, and the assertion stops the test before error() is called on
  // a result that holds none.
  ASSERT_FALSE(result_from_byte(0).has_value());
  EXPECT_EQ(result_from_byte(0).error(), ErrorCode::Io);
  EXPECT_EQ(result_from_byte(10).error(), ErrorCode::Trust);
}

}  // namespace
}  // namespace sc
