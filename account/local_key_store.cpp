/*
 * Turns a sealed blob back into device keys and the last known head, for a caller that already
 * holds the account identity and the computer's local secret. The readable header is compared with
 * that identity first, then a key derived from the secret and the account id opens the ciphertext,
 * and the plaintext is cut at fixed offsets last. A failed step returns at once, so plaintext is
 * read only after its tag has matched.
 */
#include "account/local_key_store.h"

#include <algorithm>

#include "core/aead.h"
#include "core/hkdf.h"

namespace sc {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'S', 'C', 'L', 'O', 'C', 'A', 'L', 0x02};
constexpr std::string_view kKeyInfo = "sorelind/localstore/v2";  // 22 bytes, no terminator
constexpr std::size_t kAccountIdOffset = 8;
constexpr std::size_t kSignPublicOffset = 24;
constexpr std::size_t kWrapPublicOffset = 56;
constexpr std::size_t kNonceOffset = 88;
// The sequence sits at 64 and the hash at 72, which ends at 72 + 32 = 104, the full plaintext
// length.
constexpr std::size_t kSequenceOffset = kDeviceSecretsBytes;  // in the plaintext
constexpr std::size_t kHeadHashOffset = kSequenceOffset + 8;  // in the plaintext

template <std::size_t N>
bool equals_at(ByteView blob, std::size_t offset, const std::array<std::uint8_t, N>& expected) {
  return std::equal(expected.begin(), expected.end(), blob.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

AccountResult<LocalKeyStoreContents> open_local_key_store(ByteView blob, const AccountIdentity& identity,
                                                          const SecretKey32& local_secret) {
  // Fixing the length first keeps the offsets below inside the blob; equals_at does no bounds
  // check of its own.
  if (blob.size() != kLocalKeyStoreBytes) return std::unexpected(AccountError::Malformed);
  if (!equals_at(blob, 0, kMagic) || !equals_at(blob, kAccountIdOffset, identity.account_id) ||
      !equals_at(blob, kSignPublicOffset, identity.sign_public) ||
      !equals_at(blob, kWrapPublicOffset, identity.wrap_public)) {
    return std::unexpected(AccountError::Crypto);
  }
  const SecretKey32 key = hkdf_sha256_key(identity.account_id, local_secret.view(), as_bytes(kKeyInfo));
  AeadNonce nonce{};
  std::copy_n(blob.begin() + kNonceOffset, nonce.size(), nonce.begin());
  auto plaintext = aead_open(key, nonce, blob.first(kLocalKeyStoreAssociatedBytes),
                             blob.subspan(kLocalKeyStoreAssociatedBytes));
  if (!plaintext) return std::unexpected(AccountError::Crypto);
  if (plaintext->size() != kLocalKeyStorePlaintextBytes) return std::unexpected(AccountError::Malformed);
  auto device = import_device_keys(plaintext->view().first(kDeviceSecretsBytes));
  if (!device) return std::unexpected(device.error());
  // The plaintext carries no account id, so the head takes the identity's, which the header check
  // has already matched to the blob.
  StateRef head;
  head.account_id = identity.account_id;
  head.sequence = read_u64le(plaintext->data() + kSequenceOffset);
  std::copy_n(plaintext->data() + kHeadHashOffset, head.hash.size(), head.hash.begin());
  return LocalKeyStoreContents{std::move(*device), head};
}

}  // namespace sc
