#pragma once
// The password verifier of an account (80 bytes, integers little-endian):
// "SCAUTH" 02 00, account id (16), salt (16), Argon2id password hash (32),
// generation (u64). In memory it also holds the digests of the session
// tokens it accepts; they are not part of the 80 bytes.
#include <array>
#include <cstdint>
#include <vector>

#include "account/account_error.h"
#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kAuthRecordBytes = 80;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordHashBytes = 32;
inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
// Argon2id, version 0x13: 65,536 KiB, 3 passes, 1 lane.
inline constexpr std::uint64_t kPasswordHashMemoryBytes = 65'536ull * 1024;
inline constexpr std::uint64_t kPasswordHashPasses = 3;

using PasswordSalt = std::array<std::uint8_t, kPasswordSaltBytes>;
using PasswordHash = std::array<std::uint8_t, kPasswordHashBytes>;
using AuthRecordBytes = std::array<std::uint8_t, kAuthRecordBytes>;

struct AuthRecord {
  Id16 account_id{};
  PasswordSalt salt{};
  PasswordHash password_hash{};
  std::uint64_t generation = 0;
  // SHA-256 of each valid 32-byte session token; empty after decoding.
  std::vector<Digest32> token_digests;
};

// What a session presents: its token, account and generation.
struct AuthSession {
  SecretKey32 token;
  Id16 account_id{};
  std::uint64_t generation = 0;
};

// Argon2id of the password with the salt. Malformed unless the password is
// 12 to 1,024 bytes long; Crypto when hashing fails (out of memory).
[[nodiscard]] AccountResult<SecretKey32> hash_password(ByteView password, const PasswordSalt& salt);

// Hashes the password with the record's salt and compares all 32 bytes in
// constant time: Crypto on a mismatch, or the failure of hash_password.
[[nodiscard]] AccountStatus verify_password(const AuthRecord& record, ByteView password);

[[nodiscard]] AuthRecordBytes encode_auth_record(const AuthRecord& record);
// Malformed for another length or magic.
[[nodiscard]] AccountResult<AuthRecord> parse_auth_record(ByteView bytes);

// Adds SHA-256 of the token to the record's set (once).
void add_session_token(AuthRecord& record, const SecretKey32& token);

// True when the account id and the generation equal the record's and the
// token's SHA-256 is in its set.
[[nodiscard]] bool check_session_token(const AuthRecord& record, const AuthSession& session);

}  // namespace sc
