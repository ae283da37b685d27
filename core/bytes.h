/*
 * Gives the modules common names for byte buffers, views and fixed-size arrays, and the helpers
 * that build and read binary records. The append functions grow a vector at its end, while the
 * read functions take a bare pointer and check no length, so the caller must make sure that 2, 4
 * or 8 bytes are there.
 */
#pragma once
// Plain byte types shared by every module.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline constexpr std::size_t kIdBytes = 16;
inline constexpr std::size_t kDigestBytes = 32;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using Id16 = std::array<std::uint8_t, kIdBytes>;
using Digest32 = std::array<std::uint8_t, kDigestBytes>;
using PublicKey32 = std::array<std::uint8_t, kKeyBytes>;
using Signature64 = std::array<std::uint8_t, kSignatureBytes>;

// The view borrows the text's memory and is valid only as long as that memory is.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Little-endian integer helpers for the binary records.
inline void append_u16le(Bytes& out, std::uint16_t v) {
  // The cast keeps the low eight bits, so 0x1234 is stored as 34 12.
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append_u32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append_u64le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append_u64be(Bytes& out, std::uint64_t v) {
  // Counting down puts the top byte first: the value 1 becomes seven zero bytes and then 01.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The bytes must not be a view into out itself, as a vector cannot insert a range of its own
// elements.
inline void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void append_text(Bytes& out, std::string_view text) { append_bytes(out, as_bytes(text)); }

inline std::uint16_t read_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t read_u32le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  // Starts at the last byte, which ends up shifted furthest: 78 56 34 12 reads as 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t read_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t read_u64be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace sc
