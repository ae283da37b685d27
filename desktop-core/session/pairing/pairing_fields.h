#pragma once
// What both sides of a pairing read and write in the relayed messages: the
// public device keys object, canonical hex members, and the two requests on
// one pairing resource. Every id, key and digest is accepted only as
// canonical lower-case hex; anything else is Trust.
#include <string_view>

#include "account/device_keys.h"
#include "core/bytes.h"
#include "core/error_code.h"
#include "core/json.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// {"signing": Ed25519 public key, "wrapping": X25519 public key}, as hex.
[[nodiscard]] json::Value device_keys_json(const DevicePublicForm& public_form);

// The public form from a device keys object: "signing", then "wrapping",
// each 64 lower-case hex characters. A missing member, one that is not text
// or bad hex is Trust. `value` may be null (a missing object), also Trust.
[[nodiscard]] Result<DevicePublicForm> parse_device_keys(const json::Value* value);

// One member of an object as canonical hex of 32 bytes; missing, not text or
// bad hex is Trust.
[[nodiscard]] Result<Digest32> read_hex32_field(const json::Value& object, std::string_view name);
// The member "account" as canonical hex of 16 bytes; Trust as above.
[[nodiscard]] Result<Id16> read_account_field(const json::Value& object);

// GET /v1/pairings/{id}. An id that is not 64 lower-case hex characters is
// Trust before anything is sent.
[[nodiscard]] Result<json::Document> get_pairing(ApiClient& client, std::string_view token, std::string_view id);
// POST /v1/pairings/{id} with `body`; the reply is read as a JSON value and
// dropped. Same check of the id.
[[nodiscard]] Status post_pairing_action(ApiClient& client, std::string_view token, std::string_view id,
                                         const json::Value& body);

// The "phase" member of a pairing resource; Trust when it is not text.
[[nodiscard]] Result<std::string_view> pairing_phase(const json::Value& resource);

// {"action": action} with an optional "payload".
[[nodiscard]] json::Value pairing_action(std::string_view action);
[[nodiscard]] json::Value pairing_action(std::string_view action, json::Value payload);

}  // namespace sc
