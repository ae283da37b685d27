/*
 * Converts bytes to padded base64 and back through libsodium, refusing text with anything left
 * over.
 */
#include "core/base64.h"

#include <sodium.h>

#include "core/secret.h"

namespace sc {

std::string base64_encode(ByteView bytes) {
  const std::size_t length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');
  sodium_bin2base64(out.data(), length, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The computed length counts the terminator: one byte gives 5, of which 4 are text.
  out.resize(length - 1);  // drop the terminating zero
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.empty()) return Bytes{};
  if (text.size() % 4 != 0) return std::unexpected(ErrorCode::Trust);
  // An upper bound: "Zg==" reserves 3 bytes but decodes to 1, hence the later resize.
  Bytes out(text.size() / 4 * 3);
  std::size_t written = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                                   sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, the library does not treat unread trailing characters as an error, so
  // the position is compared here.
  if (rc != 0 || end != text.data() + text.size()) {
    wipe_vector(out);  // whatever was decoded before the failure is not a result
    return std::unexpected(ErrorCode::Trust);
  }
  out.resize(written);
  return out;
}

}  // namespace sc
