#pragma once
// The sheet code: the recovery code as the recovery sheet shows it. The 72
// hex characters of the recovery code (secret and its 4-byte checksum) are cut
// into nine groups of eight, each followed by a two-character check value, so
// a mistyped group is caught and named:
//   "SC2S" then nine times '-', eight hex characters, two hex check characters
// 103 ASCII characters in all, lower case.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/secret.h"
#include "desktop-core/recovery_sheet/sheet_code_error.h"

namespace sc {

inline constexpr std::size_t kSheetCodeChars = 103;
inline constexpr std::size_t kSheetGroupCount = 9;
inline constexpr std::size_t kSheetGroupChars = 8;
inline constexpr std::size_t kSheetGroupTokenChars = 10;  // the group and its check value
// Longer input is refused before any other work.
inline constexpr std::size_t kSheetCodeMaxInputBytes = 256;
inline constexpr std::string_view kSheetCodePrefix = "SC2S";
// Domain label of the group check values, hashed with its terminating zero.
inline constexpr std::string_view kSheetCheckLabel = "sorelind/recovery-sheet/v1";

// The canonical sheet code of a 32-byte recovery secret; cannot fail.
[[nodiscard]] SecretBytes format_recovery_code(const SecretKey32& secret);

// Reads what a user typed or a scanner read: upper or lower case, groups
// separated by hyphens, spaces or line breaks. Gives the recovery secret, or
// the first thing wrong: Format, Group(n) for the first failing group, or
// Checksum. Every copy of the text made here is wiped.
[[nodiscard]] SheetResult<SecretKey32> parse_sheet_code(std::string_view text);

// Check value of group `group` (0 to 8) with its eight characters: the first
// byte of SHA-256(label, 0x00, group, characters).
[[nodiscard]] std::uint8_t recovery_group_check(std::uint8_t group, std::string_view eight_chars);

}  // namespace sc
