/*
 * Computes a Poly1305 tag over a stream as it is fed in pieces, so two reads can be compared by
 * tag. Both checks must be built from the same key, or equal streams give different tags.
 */
#include "core/same_bytes_check.h"

namespace sc {

std::optional<SameBytesKey> SameBytesKey::generate(RandomSource& random) {
  SameBytesKey made;
  if (!random.fill(made.key_.mutable_view())) return std::nullopt;
  return made;
}

SameBytesCheck::SameBytesCheck(const SameBytesKey& key) {
  crypto_onetimeauth_init(&state_, key.key().data());
}

// The state is derived from the key, so it is wiped as the key would be.
SameBytesCheck::~SameBytesCheck() { wipe_memory(&state_, sizeof state_); }

void SameBytesCheck::update(ByteView bytes) {
  if (!bytes.empty()) crypto_onetimeauth_update(&state_, bytes.data(), bytes.size());
}

SameBytesTag SameBytesCheck::finish() {
  SameBytesTag tag{};
  crypto_onetimeauth_final(&state_, tag.data());
  return tag;
}

bool same_bytes(const SameBytesTag& first, const SameBytesTag& second) {
  return crypto_verify_16(first.data(), second.data()) == 0;
}

}  // namespace sc
