/*
 * Opens a sealed recovery blob: the header is checked against the expected id, a key is derived
 * from the caller's secret and the blob's salt, and that key decrypts the sealed part. A blob that
 * fails the header check costs no key derivation.
 */
#include "core/recovery_blob.h"

#include <algorithm>

#include "core/aead.h"
#include "core/hkdf.h"

namespace sc {
namespace {

constexpr char kLabel[] = "sorelind/recovery/v1";  // sizeof includes the zero byte
static_assert(sizeof kLabel == kRecoveryBlobLabelBytes);
constexpr std::string_view kMagic = "SCRK";
constexpr std::size_t kIdOffset = 8;
constexpr std::size_t kSaltOffset = 24;
constexpr std::size_t kNonceOffset = 40;
constexpr std::size_t kSealedOffset = 64;

}  // namespace

ByteView recovery_blob_label() { return {reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel}; }

std::expected<SecretKey32, RecoveryBlobError> open_recovery_blob(const Id16& expected_id, const SecretKey32& secret,
                                                                 ByteView blob) {
  // The length test comes first because the later operands read fixed offsets that a shorter blob
  // might not have.
  if (blob.size() != kRecoveryBlobBytes || as_text(blob.first(4)) != kMagic ||
      read_u32le(blob.data() + 4) != kRecoveryBlobVersion ||
      !std::equal(expected_id.begin(), expected_id.end(), blob.begin() + kIdOffset)) {
    return std::unexpected(RecoveryBlobError::Malformed);
  }
  const SecretKey32 key = hkdf_sha256_key(blob.subspan(kSaltOffset, 16), secret.view(), recovery_blob_label());
  AeadNonce nonce{};
  std::copy_n(blob.begin() + kNonceOffset, nonce.size(), nonce.begin());
  const ByteView sealed = blob.subspan(kSealedOffset);
  if (sealed.size() != kKeyBytes + kAeadTagBytes) return std::unexpected(RecoveryBlobError::Malformed);
  SecretKey32 opened;
  // Magic, version, id, salt and nonce are authenticated too, so a changed salt or nonce, which
  // the checks above do not look at, fails here.
  if (!aead_open_into(key, nonce, blob.first(kRecoveryBlobAssociatedBytes), sealed, opened.mutable_view())) {
    return std::unexpected(RecoveryBlobError::Crypto);
  }
  return opened;
}

}  // namespace sc
