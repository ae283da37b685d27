/*
 * Turns passwords into Argon2id hashes, checks them against a stored record, converts that record
 * to and from its fixed 80-byte form, and keeps the set of session tokens it accepts. Verifying
 * hashes the password again with the record's salt, so the length bounds of hashing apply there
 * too. Tokens are held as SHA-256 digests in memory, so a freshly parsed record accepts no session
 * until tokens are added.
 */
#include "account/auth.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/sha256.h"

namespace sc {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'S', 'C', 'A', 'U', 'T', 'H', 0x02, 0x00};

Digest32 token_digest(const SecretKey32& token) { return sha256(token.view()); }

}  // namespace

AccountResult<SecretKey32> hash_password(ByteView password, const PasswordSalt& salt) {
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
    return std::unexpected(AccountError::Malformed);
  }
  // crypto_pwhash takes the salt as a bare pointer and reads this many bytes, so the array must be
  // exactly that long.
  static_assert(kPasswordSaltBytes == crypto_pwhash_SALTBYTES);
  SecretKey32 hash;
  if (crypto_pwhash(hash.data(), hash.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                    salt.data(), kPasswordHashPasses, kPasswordHashMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(AccountError::Crypto);
  }
  return hash;
}

AccountStatus verify_password(const AuthRecord& record, ByteView password) {
  auto hash = hash_password(password, record.salt);
  if (!hash) return std::unexpected(hash.error());
  if (sodium_memcmp(hash->data(), record.password_hash.data(), kPasswordHashBytes) != 0) {
    return std::unexpected(AccountError::Crypto);
  }
  return {};
}

AuthRecordBytes encode_auth_record(const AuthRecord& record) {
  AuthRecordBytes out{};
  std::uint8_t* at = out.data();
  std::memcpy(at, kMagic.data(), kMagic.size());
  std::memcpy(at + 8, record.account_id.data(), kIdBytes);
  std::memcpy(at + 24, record.salt.data(), kPasswordSaltBytes);
  std::memcpy(at + 40, record.password_hash.data(), kPasswordHashBytes);
  // Shifting puts the lowest byte first whatever the host's byte order: generation 5 becomes 05 at
  // offset 72 and zeros up to 79.
  for (int i = 0; i < 8; ++i) at[72 + i] = static_cast<std::uint8_t>(record.generation >> (8 * i));
  return out;
}

AccountResult<AuthRecord> parse_auth_record(ByteView bytes) {
  // The length is tested first, which keeps the magic comparison and the fixed offsets below
  // inside the input.
  if (bytes.size() != kAuthRecordBytes || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return std::unexpected(AccountError::Malformed);
  }
  AuthRecord record;
  std::copy_n(bytes.begin() + 8, kIdBytes, record.account_id.begin());
  std::copy_n(bytes.begin() + 24, kPasswordSaltBytes, record.salt.begin());
  std::copy_n(bytes.begin() + 40, kPasswordHashBytes, record.password_hash.begin());
  record.generation = read_u64le(bytes.data() + 72);
  return record;
}

void add_session_token(AuthRecord& record, const SecretKey32& token) {
  const Digest32 digest = token_digest(token);
  if (std::find(record.token_digests.begin(), record.token_digests.end(), digest) == record.token_digests.end()) {
    record.token_digests.push_back(digest);
  }
}

bool check_session_token(const AuthRecord& record, const AuthSession& session) {
  // A session with another generation is refused here even if its token's digest is still in the
  // set.
  if (session.account_id != record.account_id || session.generation != record.generation) return false;
  const Digest32 digest = token_digest(session.token);
  // Every stored digest is compared in full, so the time taken does not
  // depend on where (or whether) the token's digest is found.
  bool found = false;
  for (const Digest32& stored : record.token_digests) {
    found |= sodium_memcmp(stored.data(), digest.data(), digest.size()) == 0;
  }
  return found;
}

}  // namespace sc
