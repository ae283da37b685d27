/*
 * Turns the 32-byte recovery secret into its written form and back. Encoding lays the secret and
 * the first 4 bytes of its SHA-256 in one 36-byte buffer and writes that as hex after the prefix.
 * Parsing checks the shape, decodes into the same layout and recomputes the checksum before it
 * hands the secret out. Each working array is followed at once by its wipe guard, so early returns
 * clear it too.
 */
#include "account/recovery_code.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "core/sha256.h"

namespace sc {
namespace {

constexpr std::size_t kCodeBufferBytes = kKeyBytes + kRecoveryChecksumBytes;  // 36

// The value of one hex digit of either case, or -1; computed without branches
// on the digit, since the digits spell the recovery secret.
int hex_digit_value(std::uint8_t c) {
  const int ch = c;
  const int number = ch - '0';
  // For 'C' (0x43) the OR gives 0x63, so lower is 12; is_letter is all ones, is_number is 0, and
  // the result is 12.
  const int lower = (ch | 0x20) - 'a' + 10;
  // Masks are all ones when the condition holds.
  const int is_number = ((('0' - 1) - ch) & (ch - ('9' + 1))) >> 8;
  const int is_letter = ((('a' - 1) - (ch | 0x20)) & ((ch | 0x20) - ('f' + 1))) >> 8;
  // For 'g' both masks are 0, so the last term alone makes the result -1.
  return (number & is_number) | (lower & is_letter) | ~(is_number | is_letter);
}

}  // namespace

SecretBytes encode_recovery_code(const SecretKey32& recovery_secret) {
  std::array<std::uint8_t, kCodeBufferBytes> buffer;
  WipeOnExit wipe_buffer(buffer);
  std::copy(recovery_secret.view().begin(), recovery_secret.view().end(), buffer.begin());
  Digest32 checksum = sha256(recovery_secret.view());
  WipeOnExit wipe_checksum(checksum);
  std::copy_n(checksum.begin(), kRecoveryChecksumBytes, buffer.begin() + kKeyBytes);

  SecretBytes text(kRecoveryCodeChars);
  std::copy(kRecoveryCodePrefix.begin(), kRecoveryCodePrefix.end(), text.data());
  // sodium_bin2hex writes lower-case digits in constant time, plus a terminator.
  std::array<char, 2 * kCodeBufferBytes + 1> digits;
  WipeOnExit wipe_digits(digits);
  sodium_bin2hex(digits.data(), digits.size(), buffer.data(), buffer.size());
  std::copy_n(digits.begin(), 2 * kCodeBufferBytes, text.data() + kRecoveryCodePrefix.size());
  return text;
}

AccountResult<SecretKey32> parse_recovery_code(std::string_view text) {
  if (text.size() < kRecoveryCodePrefix.size() || text.substr(0, kRecoveryCodePrefix.size()) != kRecoveryCodePrefix ||
      text.size() != kRecoveryCodeChars) {
    return std::unexpected(AccountError::Malformed);
  }
  const std::string_view digits = text.substr(kRecoveryCodePrefix.size());
  for (const char c : digits) {
    if (static_cast<unsigned char>(c) > 0x7F) return std::unexpected(AccountError::Malformed);
  }

  std::array<std::uint8_t, kCodeBufferBytes> buffer;
  WipeOnExit wipe_buffer(buffer);
  // Bad digits are collected rather than returned at once, so the loop reads all 36 pairs wherever
  // one stands; a -1 keeps the OR negative to the end.
  int invalid = 0;
  for (std::size_t i = 0; i < kCodeBufferBytes; ++i) {
    const int high = hex_digit_value(static_cast<std::uint8_t>(digits[2 * i]));
    const int low = hex_digit_value(static_cast<std::uint8_t>(digits[2 * i + 1]));
    invalid |= high | low;  // negative when either is no digit
    buffer[i] = static_cast<std::uint8_t>((high << 4) | (low & 0x0F));
  }
  if (invalid < 0) return std::unexpected(AccountError::Malformed);

  SecretKey32 secret(std::span<const std::uint8_t, kKeyBytes>(buffer.data(), kKeyBytes));
  Digest32 checksum = sha256(secret.view());
  WipeOnExit wipe_checksum(checksum);
  // The checksum has no key: a match shows that the text was copied intact, not that the secret
  // belongs to some account.
  if (sodium_memcmp(checksum.data(), buffer.data() + kKeyBytes, kRecoveryChecksumBytes) != 0) {
    return std::unexpected(AccountError::Crypto);
  }
  return secret;
}

}  // namespace sc
