#include "desktop/src/shell_core/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"

namespace sc::shell::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";

// Splits text into its lines; a final line feed ends the last line and a
// carriage return before a line feed belongs to the line break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<Bytes> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<UpdatePublicKey> parse_update_public_key(std::string_view setting) {
  auto file = base64_decode(setting);
  if (!file) return std::unexpected(ErrorCode::Invalid);
  const auto lines = split_lines(as_text(*file));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::unexpected(ErrorCode::Invalid);
  auto key_line = decode_exact(lines[1], kMinisignKeyLineBytes);
  if (!key_line || as_text(ByteView(*key_line).first(2)) != kLegacyAlgorithm) {
    return std::unexpected(ErrorCode::Invalid);
  }
  UpdatePublicKey key;
  std::copy_n(key_line->begin() + 2, kMinisignKeyIdBytes, key.key_id.begin());
  std::copy_n(key_line->begin() + 2 + kMinisignKeyIdBytes, kMinisignPublicKeyBytes, key.key.begin());
  return key;
}

Status verify_minisign(const UpdatePublicKey& key, std::string_view signature, ByteView bytes) {
  const auto refused = std::unexpected(ErrorCode::Trust);
  if (!sodium_ready()) return refused;
  auto file = base64_decode(signature);
  if (!file) return refused;
  const auto lines = split_lines(as_text(*file));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return refused;
  }
  auto line = decode_exact(lines[1], kMinisignSignatureLineBytes);
  auto global = decode_exact(lines[3], kMinisignSignatureBytes);
  if (!line || !global) return refused;

  const std::string_view algorithm = as_text(ByteView(*line).first(2));
  if (!std::equal(key.key_id.begin(), key.key_id.end(), line->begin() + 2)) return refused;
  const std::uint8_t* sig = line->data() + 2 + kMinisignKeyIdBytes;

  if (algorithm == kPrehashedAlgorithm) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    if (crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0) != 0) {
      return refused;
    }
    if (crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data()) != 0) return refused;
  } else if (algorithm == kLegacyAlgorithm) {
    if (crypto_sign_verify_detached(sig, bytes.data(), bytes.size(), key.key.data()) != 0) return refused;
  } else {
    return refused;
  }

  // The global signature covers the signature and the trusted comment's text.
  Bytes covered(sig, sig + kMinisignSignatureBytes);
  append_text(covered, lines[2].substr(kTrustedPrefix.size()));
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) != 0) {
    return refused;
  }
  return {};
}

}  // namespace sc::shell::update
