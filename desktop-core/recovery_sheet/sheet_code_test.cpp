/*
 * Pins the sheet code down from both sides: fixed secrets must format to known texts, and typed or
 * scanned variants must parse back to the same secret. Refusals are kept as a table of broken
 * texts, each with the exact error expected, group number included. Most texts are cut from
 * kCountingCode by position: "SC2S" fills indexes 0 to 3, and each group then takes 11 characters,
 * a hyphen and ten hex digits.
 */
#include "desktop-core/recovery_sheet/sheet_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sc {
namespace {

// Secret 00 01 02 … 1f; the sheet code was computed by an independent
// implementation of the check values and the recovery checksum.
constexpr std::string_view kCountingCode =
    "SC2S-00010203dc-040506073f-08090a0b0d-0c0d0e0f66-101112132c-14151617e4-18191a1b23-1c1d1e1fb0-630dcd2923";
// The first eight groups hold the same characters yet carry different check values, because the
// group's position is hashed too. Groups 3 and 8 share 3c, which one byte of check cannot rule
// out.
constexpr std::string_view kAllOnesCode =
    "SC2S-ffffffff51-ffffffffc8-ffffffff3c-ffffffffb0-ffffffff22-ffffffffa6-ffffffff8d-ffffffff3c-af96137689";
// The counting secret with its first digit changed and every check value
// computed again: all groups check, the recovery checksum does not.
constexpr std::string_view kBrokenChecksumCode =
    "SC2S-1001020345-040506073f-08090a0b0d-0c0d0e0f66-101112132c-14151617e4-18191a1b23-1c1d1e1fb0-630dcd2923";

SecretKey32 counting_secret() {
  SecretKey32 secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return secret;
}

SecretKey32 filled_secret(std::uint8_t value) {
  SecretKey32 secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = value;
  return secret;
}

bool same_secret(const SecretKey32& a, const SecretKey32& b) {
  // Takes its length from the first key alone, which is enough because both have the same fixed
  // size.
  return std::equal(a.view().begin(), a.view().end(), b.view().begin());
}

std::string replace_all(std::string text, char from, std::string_view to) {
  std::string out;
  for (const char c : text) {
    if (c == from) {
      out.append(to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(SheetCodeTest, FormatsKnownSecrets) {
  EXPECT_EQ(format_recovery_code(counting_secret()).text(), kCountingCode);
  EXPECT_EQ(format_recovery_code(filled_secret(0xff)).text(), kAllOnesCode);
}

TEST(SheetCodeTest, GroupCheckIsFirstByteOfLabelledDigest) {
  EXPECT_EQ(recovery_group_check(0, "00010203"), 0xdc);
  // The ninth group, number 8 in the hash, carries the recovery checksum rather than bytes of the
  // secret.
  EXPECT_EQ(recovery_group_check(8, "630dcd29"), 0x23);
  // The group number is part of the hash: the same characters in another place check differently.
  EXPECT_NE(recovery_group_check(1, "00010203"), 0xdc);
}

TEST(SheetCodeTest, FormattedCodesHaveTheirShapeAndParseBack) {
  for (const std::uint8_t seed : {0x00, 0x5a, 0xa5, 0xff}) {
    SecretKey32 secret;
    // The product is cut to a byte after the XOR: with seed 0x5a, i = 1 gives 0x5a ^ 0x25 = 0x7f.
    // As 37 is odd, the 32 bytes of a secret all differ.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed ^ (i * 37));
    const SecretBytes code = format_recovery_code(secret);
    ASSERT_EQ(code.size(), kSheetCodeChars);
    EXPECT_EQ(code.text().substr(0, 4), "SC2S");
    for (std::size_t g = 0; g < kSheetGroupCount; ++g) EXPECT_EQ(code.text()[4 + 11 * g], '-');
    auto parsed = parse_sheet_code(code.text());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(same_secret(*parsed, secret));
  }
}

TEST(SheetCodeTest, AcceptsTheFormsPeopleTypeAndScannersRead) {
  const std::string canonical(kCountingCode);
  // Covers case, surrounding blanks and every separator, single and in runs. substr(5) skips
  // "SC2S-", so the last two forms can supply their own prefix and hyphens.
  const std::vector<std::string> forms = {
      canonical,
      upper(canonical),
      "  \t" + canonical + "\r\n",
      "\v" + canonical + "\v",
      replace_all(canonical, '-', "\n"),
      replace_all(canonical, '-', " "),
      replace_all(canonical, '-', "\r\n"),
      replace_all(canonical, '-', " - "),
      replace_all(canonical, '-', "\f\t"),
      "sc2s " + canonical.substr(5),
      "Sc2S--" + canonical.substr(5) + "--",
  };
  const SecretKey32 expected = counting_secret();
  for (const std::string& form : forms) {
    auto parsed = parse_sheet_code(form);
    ASSERT_TRUE(parsed.has_value()) << form;
    EXPECT_TRUE(same_secret(*parsed, expected)) << form;
  }
}

struct RefusedCase {
  std::string name;
  std::string text;
  SheetCodeError error;
};

std::vector<RefusedCase> refused_cases() {
  const std::string code(kCountingCode);
  const auto format = SheetCodeError::format_error();
  // Where two errors could apply, the table fixes which one wins. The non-ASCII bytes sit in group
  // 1 but give Format, since the whole text is scanned for them before any group is looked at. A
  // tenth group gives Format even with well-formed characters. Removing the hyphen at index 15
  // joins two groups into a 20-character token, reported as group 1. Group 5 starts at 5 + 11 * 4
  // = 49, so index 50 is its second character.
  std::vector<RefusedCase> cases = {
      {"empty", "", format},
      {"only spaces", " \n\t ", format},
      {"prefix joined to the first group", "SC2S" + code.substr(5), format},
      {"plain recovery code prefix", "SC2-" + code.substr(4), format},
      {"prefix alone", "SC2S", format},
      {"eight groups", code.substr(0, 4 + 8 * 11), format},
      {"ten groups", code + "-00010203dc", format},
      {"extra token", code + " x", format},
      {"vertical tab inside", "SC2S\v" + code.substr(4), format},
      {"non-ASCII letter", code + "ё", format},
      {"non-ASCII byte in a group", code.substr(0, 10) + "\xd1\x91" + code.substr(12), format},
      {"257 bytes", code + std::string(154, ' '), format},
      {"nine-character group", code.substr(0, 4) + "-00010203d" + code.substr(15), SheetCodeError::group_error(1)},
      {"eleven-character group", code.substr(0, 15) + "0" + code.substr(15), SheetCodeError::group_error(1)},
      {"letter g in group 5", code.substr(0, 50) + "g" + code.substr(51), SheetCodeError::group_error(5)},
      {"groups 1 and 2 joined", code.substr(0, 15) + code.substr(16), SheetCodeError::group_error(1)},
      {"checksum", std::string(kBrokenChecksumCode), SheetCodeError::checksum_error()},
  };
  for (std::size_t g = 0; g < kSheetGroupCount; ++g) {
    const std::size_t start = 5 + 11 * g;  // first character of group g
    std::string changed_digit = code;
    // Flipping the low bit must leave a hex digit, or the case would test the character check and
    // not the check value. The fourth characters in this code are 1, 5, 9 and d, which become 0,
    // 4, 8 and e; an 'f' would turn into 'g'.
    changed_digit[start + 3] = static_cast<char>(changed_digit[start + 3] ^ 1);  // '0'<->'1', 'c'<->'b', …
    cases.push_back({"changed character in group " + std::to_string(g + 1), changed_digit,
                     SheetCodeError::group_error(static_cast<std::uint8_t>(g + 1))});
    std::string changed_check = code;
    // The last character of the group's token, the low digit of its check value; the eight
    // characters before the check stay right.
    changed_check[start + 9] = changed_check[start + 9] == '0' ? '1' : '0';
    cases.push_back({"changed check of group " + std::to_string(g + 1), changed_check,
                     SheetCodeError::group_error(static_cast<std::uint8_t>(g + 1))});
  }
  return cases;
}

TEST(SheetCodeTest, RefusesWithTheFirstThingWrong) {
  for (const RefusedCase& c : refused_cases()) {
    auto parsed = parse_sheet_code(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

TEST(SheetCodeTest, LengthLimitComesBeforeEverythingElse) {
  const std::string code(kCountingCode);
  // 103 + 153 = 256 bytes pass and one more space fails, although trimming would leave the same
  // code: the limit counts the raw input.
  EXPECT_TRUE(parse_sheet_code(code + std::string(153, ' ')).has_value());  // 256 bytes
  EXPECT_EQ(parse_sheet_code(code + std::string(154, ' ')).error(), SheetCodeError::format_error());
}

TEST(SheetCodeTest, ReportsTheFirstFailingGroupOnly) {
  std::string code(kCountingCode);
  // 'x' is no hex digit, so both groups are malformed. Parsing stops at the first one and the
  // later group is never mentioned.
  code[5 + 11 * 2] = 'x';  // group 3
  code[5 + 11 * 6] = 'x';  // group 7
  EXPECT_EQ(parse_sheet_code(code).error(), SheetCodeError::group_error(3));
}

TEST(SheetCodeTest, MessagesAreTheFixedTexts) {
  // Compared byte for byte, so any change of wording in sheet_code_error_message has to be made
  // here as well. Groups 3 and 9 show that the number is printed as a digit and not as a raw byte.
  EXPECT_EQ(sheet_code_error_message(SheetCodeError::format_error()), "Введите код целиком, начиная с SC2S.");
  EXPECT_EQ(sheet_code_error_message(SheetCodeError::group_error(3)), "Проверьте группу 3 в коде восстановления.");
  EXPECT_EQ(sheet_code_error_message(SheetCodeError::group_error(9)), "Проверьте группу 9 в коде восстановления.");
  EXPECT_EQ(sheet_code_error_message(SheetCodeError::checksum_error()),
            "Код не совпадает с листом. Проверьте все группы.");
  EXPECT_EQ(sheet_code_error_message(SheetCodeError::file_error()),
            "Не удалось прочитать QR. Выберите чёткое фото PNG/JPEG или PDF, сохранённый программой.");
}

}  // namespace
}  // namespace sc
