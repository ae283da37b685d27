#pragma once
// Canonical hex: each byte as two lower-case characters, high half first.
// Only this one form is read back, so one value has one written form.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"

namespace sc {

[[nodiscard]] std::string hex_string(ByteView bytes);

// Reads exactly 2N lower-case hex characters; anything else is Trust.
[[nodiscard]] Result<Bytes> parse_hex(std::string_view text, std::size_t byte_count);

template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> parse_hex_fixed(std::string_view text) {
  auto bytes = parse_hex(text, N);
  if (!bytes) return std::unexpected(bytes.error());
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

[[nodiscard]] inline Result<Id16> parse_hex_id(std::string_view text) { return parse_hex_fixed<16>(text); }
[[nodiscard]] inline Result<Digest32> parse_hex_digest(std::string_view text) { return parse_hex_fixed<32>(text); }
[[nodiscard]] inline Result<Signature64> parse_hex_signature(std::string_view text) {
  return parse_hex_fixed<64>(text);
}

// True when text is exactly `chars` canonical lower-case hex characters.
[[nodiscard]] bool is_canonical_hex(std::string_view text, std::size_t chars);

}  // namespace sc
