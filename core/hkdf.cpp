/*
 * Builds HKDF from HMAC-SHA256: extract condenses the input into a 32-byte PRK keyed by the salt,
 * and expand chains HMAC blocks under that PRK until the output is full. HMAC states and the block
 * buffer are wiped before their functions return. An output over the limit is refused before
 * expand writes to it.
 */
#include "core/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace sc {
namespace {

// libsodium declares its pointers non-null even for zero lengths.
const std::uint8_t* nonnull(ByteView bytes) {
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

}  // namespace

SecretKey32 hmac_sha256(ByteView key, ByteView message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, nonnull(key), key.size());
  crypto_auth_hmacsha256_update(&state, nonnull(message), message.size());
  SecretKey32 out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it must not stay behind on the stack.
  wipe_memory(&state, sizeof state);
  return out;
}

SecretKey32 hkdf_extract(ByteView salt, ByteView ikm) { return hmac_sha256(salt, ikm); }

bool hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) return false;
  std::uint8_t block[crypto_auth_hmacsha256_BYTES];
  std::size_t done = 0;
  // Counts from 1 in a single byte. After block 255 it wraps to 0, but the size limit means the
  // loop has ended by then.
  std::uint8_t counter = 1;
  while (done < out.size()) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, nonnull(prk), prk.size());
    // The first block has no predecessor; later ones start from the previous block, so block must
    // stay intact between rounds.
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block, sizeof block);
    crypto_auth_hmacsha256_update(&state, nonnull(info), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block);
    wipe_memory(&state, sizeof state);
    // For 42 bytes this takes 32, then 10.
    const std::size_t take = std::min(sizeof block, out.size() - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
    ++counter;
  }
  wipe_memory(block, sizeof block);
  return true;
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  const SecretKey32 prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk.view(), info, out);
}

SecretKey32 hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info) {
  SecretKey32 out;
  (void)hkdf_sha256(salt, ikm, info, out.mutable_view());  // 32 bytes always fit
  return out;
}

}  // namespace sc
