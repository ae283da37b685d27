// Hex, base64 and JSON helpers of the test service. They use libsodium and
// nlohmann-json rather than the client's readers, so that the two sides of a
// test do not share a misreading.
#include <sodium.h>

#include "testing/loopback_service_impl.h"

namespace sc::testing {

// libsodium also writes a closing NUL, so the buffer has one byte more than the text and loses it
// again: 32 bytes need 65 and give 64 characters.
std::string to_hex(const std::uint8_t* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// The length must match exactly and capitals are refused, so a value has one accepted spelling and
// can be compared as text.
bool is_lower_hex(std::string_view text, std::size_t chars) {
  if (text.size() != chars) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'a' && c <= 'f';
    if (!digit && !letter) return false;
  }
  return true;
}

// The strict check comes first because sodium_hex2bin by itself would also take capitals.
std::optional<std::vector<std::uint8_t>> from_lower_hex(std::string_view text, std::size_t bytes) {
  if (!is_lower_hex(text, bytes * 2)) return std::nullopt;
  std::vector<std::uint8_t> out(bytes);
  std::size_t written = 0;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr) != 0 ||
      written != bytes) {
    return std::nullopt;
  }
  return out;
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  // The length from libsodium counts the closing NUL: 3 bytes give 5, and the resize below leaves
  // 4 characters. Empty input gives 1 and so ends as an empty string.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Four characters hold at most three bytes. Padding makes the real count smaller, so "QQ=="
  // reserves 3 and is cut to 1 once decoded.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // Decoding may stop early at a foreign character, so the end pointer must have reached the end
    // of the text.
    return std::nullopt;
  }
  out.resize(written);
  // Only the canonical text of these bytes is accepted (no stray trailing bits).
  if (to_base64(out) != text) return std::nullopt;
  return out;
}

// With exceptions off, the parser marks bad input as discarded, which becomes an empty result
// here.
std::optional<Json> parse_json(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A value that is no object, a missing member and a member of another type all give the same empty
// result.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string dump_json(const Json& value, int indent) {
  // Text that is not UTF-8 is written with replacement characters rather than
  // failing the reply.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Reply json_reply(const Json& value, int status) {
  Reply reply;
  reply.status = status;
  reply.body = dump_json(value);
  return reply;
}

Reply error_reply(int status, std::string_view code) {
  Json body = Json::object();
  // An empty code leaves the body as an empty object, so the reply is still valid JSON.
  if (!code.empty()) body["error"] = std::string(code);
  return json_reply(body, status);
}

// Names match without regard to ASCII case, so "Content-Type" finds "content-type". If a header
// occurs more than once, the first one is returned.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(key[i]) != lower(name[i])) {
        same = false;
        break;
      }
    }
    if (same) return value;
  }
  return std::nullopt;
}

}  // namespace sc::testing
