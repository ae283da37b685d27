#pragma once
// A check, inside this process, that two reads of one stream met the same
// bytes: a Poly1305 of the stream under a random key that never leaves the
// process. Whoever changes the bytes between the two reads cannot know the
// key, so the two checks agree for different bytes only with a chance below
// 2^-80 for streams up to a gigabyte. It proves nothing to anyone else (it
// is no signature and no content digest), but it costs a sixth of a SHA-256
// pass, so a stream that was already hashed once need not be hashed again
// only to show that it did not change.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/random_source.h"
#include "core/secret.h"

namespace sc {

using SameBytesTag = std::array<std::uint8_t, 16>;

class SameBytesKey {
 public:
  // A fresh key from `random`, or nothing when the source failed.
  [[nodiscard]] static std::optional<SameBytesKey> generate(RandomSource& random);
  [[nodiscard]] const SecretKey32& key() const { return key_; }

 private:
  SameBytesKey() = default;
  SecretKey32 key_;
};

// One read's check, fed in stream order.
class SameBytesCheck {
 public:
  explicit SameBytesCheck(const SameBytesKey& key);
  ~SameBytesCheck();
  SameBytesCheck(const SameBytesCheck&) = delete;
  SameBytesCheck& operator=(const SameBytesCheck&) = delete;

  void update(ByteView bytes);
  [[nodiscard]] SameBytesTag finish();

 private:
  crypto_onetimeauth_state state_;
};

// Whether two reads' tags agree (in constant time).
[[nodiscard]] bool same_bytes(const SameBytesTag& first, const SameBytesTag& second);

}  // namespace sc
