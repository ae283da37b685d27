/*
 * Converts between the JSON of the relayed pairing messages and fixed-size keys, ids and digests,
 * and wraps the calls on one pairing resource. The hex readers share one template whose size
 * parameter sets the accepted length, so a value that is too short or too long fails while being
 * read.
 */
#include "desktop-core/session/pairing/pairing_fields.h"

#include <algorithm>

#include "core/hex.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

// N counts bytes, not characters: 32 asks for 64 hex characters and 16 for 32. A missing member
// and one of the wrong type give the same Trust.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_hex_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::unexpected(ErrorCode::Trust);
  return parse_hex_fixed<N>(member->string_value());
}

}  // namespace

json::Value device_keys_json(const DevicePublicForm& public_form) {
  const ByteView form(public_form);
  json::Value out = json::Value::object();
  out.set("signing", json::Value::string(hex_string(form.first(kKeyBytes))));
  // The public form is the two keys back to back: bytes 0 to 31 are the signing key, 32 to 63 the
  // wrapping key. parse_device_keys must join them in the same order, or equal devices would
  // compare as different.
  out.set("wrapping", json::Value::string(hex_string(form.subspan(kKeyBytes, kKeyBytes))));
  return out;
}

Result<DevicePublicForm> parse_device_keys(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return std::unexpected(ErrorCode::Trust);
  auto signing = read_hex_member<kKeyBytes>(*value, "signing");
  if (!signing) return std::unexpected(signing.error());
  auto wrapping = read_hex_member<kKeyBytes>(*value, "wrapping");
  if (!wrapping) return std::unexpected(wrapping.error());
  return make_public_form(*signing, *wrapping);
}

Result<Digest32> read_hex32_field(const json::Value& object, std::string_view name) {
  return read_hex_member<kDigestBytes>(object, name);
}

Result<Id16> read_account_field(const json::Value& object) { return read_hex_member<kIdBytes>(object, "account"); }

Result<json::Document> get_pairing(ApiClient& client, std::string_view token, std::string_view id) {
  return get_pairing_resource(client, token, id);
}

Status post_pairing_action(ApiClient& client, std::string_view token, std::string_view id, const json::Value& body) {
  auto reply = post_pairing_resource(client, token, id, body);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Returns a view, not a copy, so the caller must keep the document alive while it compares the
// phase.
Result<std::string_view> pairing_phase(const json::Value& resource) {
  const json::Value* phase = resource.find("phase");
  if (phase == nullptr || !phase->is_string()) return std::unexpected(ErrorCode::Trust);
  return std::string_view(phase->string_value());
}

json::Value pairing_action(std::string_view action) {
  json::Value out = json::Value::object();
  out.set("action", json::Value::string(std::string(action)));
  return out;
}

// Takes the payload by value and moves it in, so a caller that moves its argument leaves no second
// copy of a large or secret payload behind.
json::Value pairing_action(std::string_view action, json::Value payload) {
  json::Value out = pairing_action(action);
  out.set("payload", std::move(payload));
  return out;
}

}  // namespace sc
