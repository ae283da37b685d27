#pragma once
// The account's symmetric keys, 32 bytes each, in the order they were made.
// The first key stays first for the life of the account. The list wipes itself.
#include <cstdint>
#include <span>

#include "account/account_error.h"
#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

class KeyList {
 public:
  KeyList() = default;
  KeyList(KeyList&&) noexcept = default;
  KeyList& operator=(KeyList&&) noexcept = default;
  KeyList(const KeyList&) = delete;
  KeyList& operator=(const KeyList&) = delete;
  [[nodiscard]] KeyList clone() const;

  std::size_t size() const { return bytes_.size() / kKeyBytes; }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t, kKeyBytes> key(std::size_t index) const {
    return std::span<const std::uint8_t, kKeyBytes>(bytes_.data() + index * kKeyBytes, kKeyBytes);
  }
  void append(std::span<const std::uint8_t, kKeyBytes> key) { bytes_.append(key); }
  // Room for `count` keys, so appending does not move (and wipe) the buffer again.
  void reserve(std::size_t count) { bytes_.reserve(count * kKeyBytes); }
  // All keys back to back (32 · size() bytes).
  ByteView bytes() const { return bytes_.view(); }

 private:
  SecretBytes bytes_;
};

// n as u64 little-endian, then the n keys.
[[nodiscard]] SecretBytes encode_key_list(const KeyList& keys);

// Malformed unless the plaintext holds a count equal to `key_count`, within
// 1 to 4,096, followed by exactly that many keys. The caller wipes the plaintext
// (open_dh_box hands it out in a buffer that does so).
[[nodiscard]] AccountResult<KeyList> decode_key_list(ByteView plaintext, std::uint64_t key_count);

}  // namespace sc
