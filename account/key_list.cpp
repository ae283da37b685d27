/*
 * Converts a KeyList to and from bytes, an 8-byte little-endian count followed by the keys in
 * order, and copies a list on request. Decoding also takes the count the caller expects and
 * refuses a list that disagrees with it.
 */
#include "account/key_list.h"

#include "account/account_state.h"

namespace sc {

KeyList KeyList::clone() const {
  KeyList copy;
  copy.bytes_ = bytes_.clone();
  return copy;
}

SecretBytes encode_key_list(const KeyList& keys) {
  SecretBytes plaintext;
  plaintext.reserve(8 + keys.bytes().size());
  const std::uint64_t count = keys.size();
  for (int i = 0; i < 8; ++i) plaintext.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  plaintext.append(keys.bytes());
  return plaintext;
}

AccountResult<KeyList> decode_key_list(ByteView plaintext, std::uint64_t key_count) {
  if (plaintext.size() < 8) return std::unexpected(AccountError::Malformed);
  const std::uint64_t count = read_u64le(plaintext.data());
  if (count != key_count || count == 0 || count > kMaxAccountKeys) return std::unexpected(AccountError::Malformed);
  // The count is already bounded here, before it is multiplied. Two keys need exactly 8 + 64 = 72
  // bytes; missing or trailing bytes are refused.
  if (plaintext.size() - 8 != count * kKeyBytes) return std::unexpected(AccountError::Malformed);
  KeyList keys;
  keys.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    keys.append(plaintext.subspan(8 + i * kKeyBytes).first<kKeyBytes>());
  }
  return keys;
}

}  // namespace sc
