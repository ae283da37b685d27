#pragma once
// The recovery code: the text form in which the user keeps the account's
// 32-byte recovery secret. "SC2-" followed by 72 lower-case hex digits that
// spell the secret and the first 4 bytes of its SHA-256 as a checksum.
#include <string_view>

#include "account/account_error.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::string_view kRecoveryCodePrefix = "SC2-";
inline constexpr std::size_t kRecoveryCodeChars = 76;
inline constexpr std::size_t kRecoveryChecksumBytes = 4;

// The 76-character code of `recovery_secret`, held in a buffer that wipes itself.
[[nodiscard]] SecretBytes encode_recovery_code(const SecretKey32& recovery_secret);

// The recovery secret spelled by `text`. Malformed: wrong prefix (case-sensitive),
// length other than 76, a non-ASCII byte or a pair that is no hex number (digits
// of either case are read). Crypto: the checksum does not match.
[[nodiscard]] AccountResult<SecretKey32> parse_recovery_code(std::string_view text);

}  // namespace sc
