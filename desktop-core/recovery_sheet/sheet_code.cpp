/*
 * Turns a recovery secret into the sheet code and back. Formatting takes the hex text of the
 * recovery code, cuts it into nine groups and puts a check value behind each. Parsing goes the
 * other way: it trims and lower-cases a copy, walks its tokens, verifies each group, and rebuilds
 * the recovery code for parse_recovery_code to judge as a whole. Both directions share
 * recovery_group_check, so a change there makes sheets already printed unreadable.
 */
#include "desktop-core/recovery_sheet/sheet_code.h"

#include <array>
#include <optional>

#include "core/sha256.h"
#include "account/recovery_code.h"

namespace sc {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_trimmed_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// VT is trimmed at the ends but separates nothing inside the text.
bool is_separator(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-'; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters that is_lower_hex accepts: 'd' gives 3 + 10 = 13.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Hands out the non-empty runs of a text between separators.
class TokenReader {
 public:
  // Keeps only a view; the text must outlive the reader and every token it hands out.
  explicit TokenReader(std::string_view text) : text_(text) {}

  // A run of separators counts as one, so " - " or CR LF between groups yields no empty token.
  [[nodiscard]] std::optional<std::string_view> next() {
    while (pos_ < text_.size() && is_separator(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_separator(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::uint8_t recovery_group_check(std::uint8_t group, std::string_view eight_chars) {
  SecretBytes message;
  message.reserve(kSheetCheckLabel.size() + 2 + eight_chars.size());
  message.append(kSheetCheckLabel);
  message.push_back(0);
  message.push_back(group);
  message.append(eight_chars);
  Digest32 digest = sha256(message.view());
  const std::uint8_t check = digest[0];
  // The digest derives from characters of the secret, so it is wiped like the message.
  wipe_memory(digest.data(), digest.size());
  return check;
}

SecretBytes format_recovery_code(const SecretKey32& secret) {
  SecretBytes code = encode_recovery_code(secret);
  const std::string_view hex = code.text().substr(kRecoveryCodePrefix.size());

  SecretBytes sheet;
  sheet.reserve(kSheetCodeChars);
  sheet.append(kSheetCodePrefix);
  for (std::size_t i = 0; i < kSheetGroupCount; ++i) {
    const std::string_view group = hex.substr(i * kSheetGroupChars, kSheetGroupChars);
    // Groups count from 0 in the hash but from 1 in errors.
    const std::uint8_t check = recovery_group_check(static_cast<std::uint8_t>(i), group);
    sheet.push_back('-');
    sheet.append(group);
    sheet.push_back(static_cast<std::uint8_t>(kHexDigits[check >> 4]));
    sheet.push_back(static_cast<std::uint8_t>(kHexDigits[check & 0x0f]));
  }
  return sheet;
}

SheetResult<SecretKey32> parse_sheet_code(std::string_view text) {
  if (text.size() > kSheetCodeMaxInputBytes) return std::unexpected(SheetCodeError::format_error());
  for (const char c : text) {
    // The cast is needed where char is signed: such bytes would be negative and pass.
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(SheetCodeError::format_error());
  }

  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_trimmed_space(text[begin])) ++begin;
  while (end > begin && is_trimmed_space(text[end - 1])) --end;

  SecretBytes lowered = SecretBytes::from_text(text.substr(begin, end - begin));
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = static_cast<std::uint8_t>(lowered[i] - 'A' + 'a');
  }

  TokenReader tokens(lowered.text());
  const auto prefix = tokens.next();
  // Compared in lower case because the text was lowered above; kSheetCodePrefix would not match.
  if (!prefix || *prefix != "sc2s") return std::unexpected(SheetCodeError::format_error());

  SecretBytes rebuilt;
  rebuilt.reserve(kRecoveryCodeChars);
  rebuilt.append(kRecoveryCodePrefix);
  for (std::size_t i = 0; i < kSheetGroupCount; ++i) {
    const auto token = tokens.next();
    if (!token) return std::unexpected(SheetCodeError::format_error());
    const auto number = static_cast<std::uint8_t>(i + 1);
    // Must precede the reads at index 8 and 9. Two groups run together make 20 characters and are
    // blamed on the first.
    if (token->size() != kSheetGroupTokenChars) return std::unexpected(SheetCodeError::group_error(number));
    for (const char c : *token) {
      if (!is_lower_hex(c)) return std::unexpected(SheetCodeError::group_error(number));
    }
    const std::string_view group = token->substr(0, kSheetGroupChars);
    // "dc" gives 13 * 16 + 12 = 220.
    const int written = hex_value((*token)[8]) * 16 + hex_value((*token)[9]);
    if (written != recovery_group_check(static_cast<std::uint8_t>(i), group)) {
      return std::unexpected(SheetCodeError::group_error(number));
    }
    rebuilt.append(group);
  }
  if (tokens.next()) return std::unexpected(SheetCodeError::format_error());

  // One check byte lets about one wrong group in 256 through; the recovery code's own checksum is
  // the second net.
  auto secret = parse_recovery_code(rebuilt.text());
  if (!secret) return std::unexpected(SheetCodeError::checksum_error());
  return std::move(*secret);
}

}  // namespace sc
