/*
 * Converts between bytes and lower-case hex; parsing checks the whole text first, so the decoding
 * loop needs no error path.
 */
#include "core/hex.h"

namespace sc {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not canonical
}

}  // namespace

std::string hex_string(ByteView bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For 0xab the shift gives 10, written 'a', and the mask on the next line gives 11, written
    // 'b'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool is_canonical_hex(std::string_view text, std::size_t chars) {
  if (text.size() != chars) return false;
  for (char c : text)
    if (lower_hex_value(c) < 0) return false;
  return true;
}

Result<Bytes> parse_hex(std::string_view text, std::size_t byte_count) {
  // The length is checked here too, which keeps text[2 * i + 1] in bounds below.
  if (!is_canonical_hex(text, byte_count * 2)) return std::unexpected(ErrorCode::Trust);
  Bytes out(byte_count);
  for (std::size_t i = 0; i < byte_count; ++i)
    out[i] = static_cast<std::uint8_t>(lower_hex_value(text[2 * i]) << 4 | lower_hex_value(text[2 * i + 1]));
  return out;
}

}  // namespace sc
